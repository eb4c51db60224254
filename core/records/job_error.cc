#include "core/records/job_error.h"

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr FieldDef kJobErrorFields[] = {
    {"id", Presence::Required},    {"job_id", Presence::Required},    {"attempt", Presence::Required},
    {"error", Presence::Required}, {"failed_at", Presence::Required},
};

DocStatus read_job_error_field(DocReader& r, JobError& e, size_t i) {
  switch (i) {
    case 0: return r.read_string(e.id);
    case 1: return r.read_string(e.job_id);
    case 2: return r.read_i32(e.attempt);
    case 3: return r.read_string(e.error);
    default: return r.read_i64(e.failed_at);
  }
}

}  // namespace

Result<JobError> JobError::deserialize(std::string_view document) {
  return read_record<JobError>(document, "JobError", kJobErrorFields, std::size(kJobErrorFields), read_job_error_field);
}

std::string write_job_error_document(const JobError& e) {
  DocWriter w;
  w.str("id", e.id).str("job_id", e.job_id).i64("attempt", e.attempt).str("error", e.error).i64("failed_at",
                                                                                                  e.failed_at);
  return std::move(w).finish();
}

}  // namespace tarvon
