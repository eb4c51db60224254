/*
 * Implements the four report methods of PyResultSender, one per way a coroutine job can end. Each
 * runs inside method_frame, which binds the Python arguments to a Signature and hands over the
 * ResultSender held in the object. The body copies the arguments into an outcome struct by
 * position and passes it to offer(), which tries the channel once and turns the answer into a
 * Python bool. The methods are attached to the class by a registrar object built during static
 * initialisation.
 */
#include "python/py_result_sender.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "python/executor/attempt_token.h"
#include "python/executor/classify.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"

namespace tarvon::py {
namespace {

// False only for a full channel.
PyObject* offer(const ResultSender& sender, TaskOutcome outcome) {
  // Tests for Full rather than for success, so a closed channel also gives True and the caller
  // stops repeating the report.
  return py_bool(sender.try_send(std::move(outcome)) != TrySend::Full);
}

constexpr const char* kSuccessNames[] = {"job_id", "task_name", "result", "wall_time_ns", "attempt"};
// The names stand in argument order, and the a.extract(i) and a[i] calls below rely on those
// positions. The last number is how many leading parameters are required: 4 of 5 here, which
// leaves attempt optional.
const Signature kSuccessSig{"PyResultSender.try_report_success()", kSuccessNames, 4};

PyObject* try_report_success(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<ResultSender>(self, kSuccessSig, args, nargs, kwnames,
                                    [](ResultSender& sender, BoundArgs& a) -> PyObject* {
    TaskSuccess s;
    std::optional<ByteString> result;
    // Extraction runs left to right and stops at the first failure, so nothing is offered to the
    // channel unless each argument converted.
    if (!a.extract(0, s.job_id) || !a.extract(1, s.task_name) || !a.extract(2, result) ||
        !a.extract(3, s.wall_time_ns) || !read_attempt_token(a[4], s.attempt)) {
      return nullptr;
    }
    // Without a result value, s.result keeps its default; otherwise the bytes are moved, not
    // copied, into the outcome.
    if (result) s.result = std::move(result->bytes);
    return offer(sender, std::move(s));
  });
}

constexpr const char* kFailureNames[] = {"job_id",       "task_name",    "error",  "retry_count", "max_retries",
                                         "wall_time_ns", "should_retry", "attempt"};
const Signature kFailureSig{"PyResultSender.try_report_failure()", kFailureNames, 7};

PyObject* try_report_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<ResultSender>(self, kFailureSig, args, nargs, kwnames,
                                    [](ResultSender& sender, BoundArgs& a) -> PyObject* {
    // Eight positions are read here, and kFailureSig requires the first 7. A parameter added in
    // the middle shifts the indices after it, so the names, the count and these calls must change
    // together.
    TaskFailure f;
    if (!a.extract(0, f.job_id) || !a.extract(1, f.task_name) || !a.extract(2, f.error) ||
        !a.extract(3, f.retry_count) || !a.extract(4, f.max_retries) || !a.extract(5, f.wall_time_ns) ||
        !a.extract(6, f.should_retry) || !read_attempt_token(a[7], f.attempt)) {
      return nullptr;
    }
    // Timeouts are not a parameter of this method, so a failure reported through it is always
    // marked as not timed out.
    f.timed_out = false;
    // Logged once, when the channel takes it: a full channel is offered the
    // same failure again.
    const TaskFailure logged = f;
    // The copy above has to come before this call, because the move leaves f without dependable
    // contents.
    PyObject* taken = offer(sender, std::move(f));
    // py_bool yields one of the two bool singletons, so comparing pointers is enough. A closed
    // channel also answers True, so the failure is logged in that case too.
    if (taken == Py_True) log_failed_attempt(logged);
    return taken;
  });
}

constexpr const char* kCancelledNames[] = {"job_id", "task_name", "wall_time_ns", "attempt"};
const Signature kCancelledSig{"PyResultSender.try_report_cancelled()", kCancelledNames, 3};

PyObject* try_report_cancelled(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<ResultSender>(self, kCancelledSig, args, nargs, kwnames,
                                    [](ResultSender& sender, BoundArgs& a) -> PyObject* {
    TaskCancelled c;
    if (!a.extract(0, c.job_id) || !a.extract(1, c.task_name) || !a.extract(2, c.wall_time_ns) ||
        !read_attempt_token(a[3], c.attempt)) {
      return nullptr;
    }
    return offer(sender, std::move(c));
  });
}

constexpr const char* kSleptNames[] = {"job_id", "task_name", "wake_at", "wall_time_ns", "attempt"};
const Signature kSleptSig{"PyResultSender.try_report_slept()", kSleptNames, 4};

PyObject* try_report_slept(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<ResultSender>(self, kSleptSig, args, nargs, kwnames,
                                    [](ResultSender& sender, BoundArgs& a) -> PyObject* {
    TaskSlept s;
    if (!a.extract(0, s.job_id) || !a.extract(1, s.task_name) || !a.extract(2, s.wake_at) ||
        !a.extract(3, s.wall_time_ns) || !read_attempt_token(a[4], s.attempt)) {
      return nullptr;
    }
    return offer(sender, std::move(s));
  });
}

MethodGroup result_sender_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method("try_report_success", try_report_success,
                      "try_report_success($self, job_id, task_name, result, wall_time_ns, attempt=None)\n--\n\n"
                      "Report a successful task execution.\n\n"
                      "Returns True when the report was taken; False means channel full, retry."),
      fastcall_method("try_report_failure", try_report_failure,
                      "try_report_failure($self, job_id, task_name, error, retry_count, max_retries, "
                      "wall_time_ns, should_retry, attempt=None)\n--\n\n"
                      "Report a failed task execution.\n\n"
                      "Returns True when the report was taken; False means channel full, retry."),
      fastcall_method("try_report_cancelled", try_report_cancelled,
                      "try_report_cancelled($self, job_id, task_name, wall_time_ns, attempt=None)\n--\n\n"
                      "Report a cancelled task.\n\n"
                      "Returns True when the report was taken; False means channel full, retry."),
      fastcall_method(
          "try_report_slept", try_report_slept,
          "try_report_slept($self, job_id, task_name, wake_at, wall_time_ns, attempt=None)\n--\n\n"
          "Report an attempt that ended in a `step.sleep`.\n\n"
          "By the time this report is sent the sleep row is committed, the claim released and the job already\n"
          "pending at `wake_at`; `wake_at` is the deadline storage settled on, which on a replay is not the one\n"
          "the attempt proposed."),
  };
  return g;
}

// Runs before main or at library load. Calling result_sender_class() here, instead of reading a
// global, creates the class on first use, whatever the order of static initialisation between
// source files.
const GroupRegistrar kResultSenderGroup(result_sender_class(), result_sender_group());

}  // namespace

// The definition is created on the first call and never deleted, so references to it stay valid
// through static destruction. Object size and deallocator both come from the ResultSender cell and
// must name the same type.
ClassDef& result_sender_class() {
  static ClassDef* cls = new ClassDef("PyResultSender", "Result sender of the asyncio executor.", nullptr,
                                      cell_size<ResultSender>(), Cell<ResultSender>::dealloc);
  return *cls;
}

PyObject* new_result_sender_object(ResultSender sender) {
  return new_object(result_sender_class(), std::move(sender));
}

}  // namespace tarvon::py
