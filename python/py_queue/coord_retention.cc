// VeZadad.effective_retention: the retention document the elected cleaner
// last published for the queue's namespace, read back in canonical form.
// VeZadad.dry_run_retention: what a retention pass would delete right now,
// counted without deleting, with the queue's windows or candidate ones.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/base/doc_writer.h"
#include "core/base/log.h"
#include "core/records/retention.h"
#include "core/records/retention_doc.h"
#include "core/storage/retention_steps.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/coord_dict.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/queue_config.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Reads the published retention document and previews a purge. Both methods run inside
// method_frame, do their storage work in a with_store callback, and turn a failed Result into a
// Python exception only after with_store has returned. The first goes from stored setting to
// parsed document to re-serialized text. The second goes from an optional argument to windows,
// from windows to cutoffs at one clock reading, and from the counts to a JSON report.
constexpr const char* kRetentionTarget = "tarvon_core::scheduler::retention";
const Signature kEffectiveSig{"VeZadad.effective_retention()", {}, 0};
constexpr const char* kDryRunNames[] = {"retention"};
// The last number is how many leading arguments are required; 0 lets the caller leave out
// retention.
const Signature kDryRunSig{"VeZadad.dry_run_retention()", kDryRunNames, 0};

// A document that does not read is the publisher's fault, not the caller's:
// it is logged and reads as nothing published.
Result<std::optional<std::string>> load_effective_retention(const Storage& storage,
                                                            const std::optional<std::string>& ns) {
  // Two kinds of absence meet here: a failed Result is a storage error and is passed on, while an
  // empty optional inside a good Result means that the key has no value.
  auto stored = storage.get_setting(effective_retention_key(ns));
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>();
  auto doc = read_effective_retention(**stored);
  if (!doc) {
    // The caller gets the same None as for an unset key, so this log entry is the only thing that
    // tells the two cases apart.
    log_warn(kRetentionTarget, "published retention document for " + ns.value_or("default") +
                                   " is unparseable: " + doc.error().text());
    return std::optional<std::string>();
  }
  // Serializing the parsed document, instead of returning the stored text, gives callers one form
  // however the stored text was laid out.
  return std::optional<std::string>(doc->serialize());
}

PyObject* effective_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kEffectiveSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    auto doc = with_store(q, [&](const Storage& s) { return load_effective_retention(s, q.config.ns); });
    if (!doc) return raise_core_error(doc.error());
    return py_optional(*doc, [](const std::string& text) { return py_str(text); });
  });
}

// The windows a preview uses and whether they are the recommended defaults:
// candidate windows replace both the queue's configuration and its
// result_ttl; without them the queue's own settings decide.
std::pair<RetentionWindows, bool> preview_windows(const Queue& q, const std::optional<RetentionConfig>& candidate) {
  // The nullopt keeps the queue's result_ttl out of a candidate preview. With a queue
  // result_ttl_ms of 60000 and an empty candidate, the 60000 plays no part and defaulted is false.
  if (candidate) return {effective_retention_windows(candidate, std::nullopt), false};
  // Either setting alone makes this false: a queue with only result_ttl_ms set is not reported as
  // defaulted.
  const bool defaulted = !q.config.retention && !q.config.result_ttl_ms;
  return {effective_retention_windows(q.config.retention, q.config.result_ttl_ms), defaulted};
}

std::string counts_document(const RetentionCounts& c) {
  DocWriter w;
  w.i64("archived_jobs", c.archived_jobs)
      .i64("dead_letter", c.dead_letter)
      .i64("task_logs", c.task_logs)
      .i64("task_metrics", c.task_metrics)
      .i64("job_errors", c.job_errors);
  // finish() is called on an rvalue, so the writer is spent here and must not be used afterwards.
  return std::move(w).finish();
}

PyObject* dry_run_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kDryRunSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    // The optional keeps an omitted argument apart from an empty map, which are different
    // requests.
    std::optional<DictEntries<int64_t>> retention;
    if (!a.extract(0, retention)) return nullptr;
    std::optional<RetentionConfig> candidate;
    // This tests presence, not size: an empty map still yields a candidate and so overrides the
    // queue's own settings.
    if (retention) {
      auto parsed = parse_retention_config(retention->entries);
      // A malformed candidate ends as a ValueError before the store is touched.
      if (!parsed) return raise_value_error(parsed.error());
      candidate = *parsed;
    }
    const auto [windows, defaulted] = preview_windows(q, candidate);
    const bool enabled = windows.any_present();
    auto report = with_store(q, [&](const Storage& s) -> Result<std::string> {
      // One clock reading feeds the cutoffs, the count and the reported reference_time. Reading
      // the clock again for any of them would let the report name an instant other than the one
      // the counts were taken at.
      const int64_t now = now_unix_ms();
      auto counts = s.dry_run_retention(retention_cutoffs(windows, now), now);
      if (!counts) return fail(std::move(counts.error()));
      const RetentionCounts& c = *counts;
      // Each count is cast before it is added, so the sum runs in unsigned arithmetic and two very
      // large counts cannot cause signed overflow. The total is written with u64 for the same
      // reason.
      const uint64_t total = static_cast<uint64_t>(c.archived_jobs) + static_cast<uint64_t>(c.dead_letter) +
                             static_cast<uint64_t>(c.task_logs) + static_cast<uint64_t>(c.task_metrics) +
                             static_cast<uint64_t>(c.job_errors);
      // The windows and counts are already serialized documents, so they go in through raw; str
      // would embed them as quoted text instead of nested objects.
      DocWriter w;
      w.boolean("enabled", enabled)
          .boolean("defaulted", defaulted)
          .str("namespace", q.config.ns.value_or("default"))
          .i64("reference_time", now)
          .raw("windows", windows.serialize())
          .raw("counts", counts_document(c))
          .u64("total", total);
      return std::move(w).finish();
    });
    if (!report) return raise_core_error(report.error());
    return py_str(*report);
  });
}

MethodGroup retention_group() {
  MethodGroup g;
  g.order = kCoreAdministrationGroup + 43;
  g.methods = {
      fastcall_method("effective_retention", effective_retention,
                      "effective_retention($self)\n--\n\n"
                      "The retention windows in force for this queue's namespace, as a JSON\n"
                      "document: the ones the elected cleaner last published, or, before its\n"
                      "first pass, the ones the first worker announced when it started; ``None``\n"
                      "before any worker of the namespace has started. See ``BINDING_CONTRACT.md``."),
      fastcall_method("dry_run_retention", dry_run_retention,
                      "dry_run_retention($self, retention=None)\n--\n\n"
                      "Count what a retention purge would delete right now, without deleting\n"
                      "anything. Returns the preview as a JSON document. See\n"
                      "``BINDING_CONTRACT.md``.\n"
                      "\n"
                      "With no `retention` argument the preview uses this queue's configured (or\n"
                      "default-recommended) windows. Passing candidate windows previews those\n"
                      "instead \xe2\x80\x94 so an operator can size a window before setting it, without\n"
                      "reconfiguring a worker. An explicit empty map previews a disabled policy."),
  };
  return g;
}

// Constructed during static initialization for its side effect of adding the group to the class;
// nothing else here refers to it.
const GroupRegistrar kRetentionGroup(vezadad_class(), retention_group());

}  // namespace
}  // namespace tarvon::py
