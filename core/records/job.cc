/*
 * Converts a JobStatus between its number, its document word and its lower-case word. Both word
 * lookups first pass the status through job_status_from_number, which turns a value outside 0 to 5
 * into pending and so keeps the array index in range.
 */
#include "core/records/job.h"

#include <array>

#include "core/base/doc_reader.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

// Both word tables are indexed by the status number, so their order must follow JobStatus: Dead is
// 4 and stands fifth.
constexpr std::array<std::string_view, 6> kDocWords = {"Pending", "Running", "Complete",
                                                       "Failed",  "Dead",    "Cancelled"};
constexpr std::array<std::string_view, 6> kLowerWords = {"pending", "running", "complete",
                                                         "failed",  "dead",    "cancelled"};

}  // namespace

DocStatus StoredEnum<JobStatus>::read(DocReader& r, JobStatus& out) { return read_word(r, kDocWords, out); }

// A value outside the six (a status number cast unchecked) reads as
// pending here too, instead of indexing past the words.
std::string_view job_status_document_word(JobStatus s) {
  return kDocWords[static_cast<size_t>(job_status_from_number(static_cast<int64_t>(s)))];
}

std::string_view job_status_lower_word(JobStatus s) {
  return kLowerWords[static_cast<size_t>(job_status_from_number(static_cast<int64_t>(s)))];
}

JobStatus job_status_from_number(int64_t n) {
  if (n < 0 || n > 5) return JobStatus::Pending;
  return static_cast<JobStatus>(n);
}

std::optional<JobStatus> job_status_from_lower_word(std::string_view word) {
  // Accepted on reading only; the word given out for this status is "complete".
  if (word == "completed") return JobStatus::Complete;
  for (size_t i = 0; i < kLowerWords.size(); ++i) {
    if (kLowerWords[i] == word) return static_cast<JobStatus>(i);
  }
  return std::nullopt;
}

Result<JobStatus> deserialize_job_status(std::string_view document) {
  return read_whole_document(document, JobStatus::Pending, StoredEnum<JobStatus>::read);
}

}  // namespace tarvon
