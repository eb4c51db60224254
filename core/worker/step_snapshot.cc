/*
 * Turns recorded steps into one metadata line followed by their raw result bytes, and parses such
 * a body back. The lengths in the metadata are all that separates one result from the next, so
 * both directions must walk the steps in the same order. Parsing eats the result bytes from the
 * front and requires that none remain.
 */
#include "core/worker/step_snapshot.h"

#include "core/base/doc_writer.h"
#include "core/records/step_doc.h"

namespace tarvon {

namespace {

std::string entry_document(const RecordedStep& s) {
  DocWriter w;
  w.i64("seq", s.seq).str("step_key", s.step_key).str("kind", step_kind_word(s.kind));
  // Null means the step has no result, while 0 means a result that is present but empty; the
  // parser keeps the two apart.
  if (s.result) {
    w.u64("result_len", s.result->size());
  } else {
    w.null("result_len");
  }
  w.opt_i64("wake_at", s.wake_at).i64("created_at", s.created_at);
  return std::move(w).finish();
}

std::string snapshot_prefix(std::string_view job_id) { return "the step snapshot for job " + std::string(job_id); }

}  // namespace

Bytes encode_step_snapshot(const std::vector<RecordedStep>& steps) {
  Bytes body = "[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) body += ',';
    body += entry_document(steps[i]);
  }
  body += "]\n";
  for (const RecordedStep& s : steps) {
    if (s.result) body += *s.result;
  }
  return body;
}

Result<std::vector<RecordedStep>> parse_step_snapshot(std::string_view job_id, std::string_view body) {
  // Only the first newline is a separator; later ones are result data.
  size_t nl = body.find('\n');
  if (nl == std::string_view::npos) return fail(CoreError::other(snapshot_prefix(job_id) + " has no metadata line"));
  auto entries = read_snapshot_list(body.substr(0, nl));
  if (!entries) {
    return fail(CoreError::other(snapshot_prefix(job_id) + " has an unreadable metadata line: " +
                                 entries.error().text()));
  }
  std::string_view rest = body.substr(nl + 1);
  std::vector<RecordedStep> steps;
  steps.reserve(entries->size());
  for (SnapshotEntry& e : *entries) {
    RecordedStep s{std::string(job_id), e.seq, std::move(e.step_key), e.kind, std::nullopt, e.wake_at, e.created_at};
    if (e.result_len) {
      // Checked before slicing, because substr would quietly return fewer bytes and remove_prefix
      // beyond the end is undefined.
      if (*e.result_len > rest.size()) {
        return fail(CoreError::other(snapshot_prefix(job_id) + " is truncated at step " + s.step_key + " (" +
                                     std::to_string(rest.size()) + " of " + std::to_string(*e.result_len) +
                                     " bytes)"));
      }
      s.result = Bytes(rest.substr(0, *e.result_len));
      rest.remove_prefix(*e.result_len);
    }
    steps.push_back(std::move(s));
  }
  // Leftover bytes mean that the lengths and the data disagree, so the steps already built are
  // dropped.
  if (!rest.empty()) {
    return fail(CoreError::other(snapshot_prefix(job_id) + " carries " + std::to_string(rest.size()) +
                                 " byte(s) no step claims"));
  }
  return steps;
}

}  // namespace tarvon
