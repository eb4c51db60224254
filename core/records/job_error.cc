/*
 * Reads and writes a job error as JSON through one field table, so both directions agree on keys.
 */
#include "core/records/job_error.h"

namespace tarvon {

Result<JobError> JobError::deserialize(std::string_view document) {
  return read_described_document<job_error_fields>(document, "JobError", std::size(job_error_fields));
}

std::string write_job_error_document(const JobError& e) { return write_described_document<job_error_fields>(e); }

}  // namespace tarvon
