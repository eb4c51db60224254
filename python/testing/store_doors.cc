// Doors of the test module into a queue's store, through the Storage front,
// so that a Python test reads and bends the stored state the same way on
// every store instead of reaching into one store's files or tables:
//   - the step keys a job has recorded, in position order;
//   - an execution claim handed to another owner, as the orphan recovery
//     does for a worker it presumes dead;
//   - a workflow step's failing report cut part way, as a worker killed
//     inside it leaves it.
// Called through ctypes.PyDLL, with the interpreter lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/step_hooked_workflow_store.h"
#include "core/workflow/transitions.h"
#include "python/method_frame.h"
#include "python/py/cell.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"
#include "python/py_queue/workflow_frame.h"
#include "python/testing/queue_door.h"
#include "python/testing/testing_api.h"

// The step keys job `job_id` has recorded, in position order.
TARVON_TESTING_API PyObject* tarvon_testing_job_step_keys(PyObject* queue, PyObject* job_id) {
  using namespace tarvon::py;
  return queue_door(queue, [&](Queue& q) -> PyObject* {
    std::string id;
    if (!extract_arg(job_id, "job_id", id)) return nullptr;
    auto steps = with_store(q, [&](const tarvon::Storage& s) { return s.load_job_steps(id, std::nullopt); });
    if (!steps) return raise_core_error(steps.error());
    return py_list(*steps, [](const tarvon::RecordedStep& step) { return py_str(step.step_key); });
  });
}

// Hands job `job_id`'s execution claim from `old_owner` to `new_owner`; the
// new claim's epoch, or None when `old_owner` did not hold it.
TARVON_TESTING_API PyObject* tarvon_testing_reclaim_execution(PyObject* queue, PyObject* job_id, PyObject* old_owner,
                                                              PyObject* new_owner) {
  using namespace tarvon::py;
  return queue_door(queue, [&](Queue& q) -> PyObject* {
    std::string id, from, to;
    if (!extract_arg(job_id, "job_id", id) || !extract_arg(old_owner, "old_owner", from) ||
        !extract_arg(new_owner, "new_owner", to)) {
      return nullptr;
    }
    auto epoch = with_store(q, [&](const tarvon::Storage& s) { return s.reclaim_execution(id, from, to); });
    if (!epoch) return raise_core_error(epoch.error());
    if (!*epoch) Py_RETURN_NONE;
    return py_int(**epoch);
  });
}

// A failing report of workflow step job `job_id` (error `error`) made as a
// worker SIGKILLed part way through it leaves it: every workflow store call
// after the first one whose name (the WorkflowStore method's) begins with
// `cut_after` is refused, as none reaches the store once the worker died.
// The names of the calls that reached the store, in order.
TARVON_TESTING_API PyObject* tarvon_testing_cut_failing_report(PyObject* queue, PyObject* job_id, PyObject* error,
                                                               PyObject* cut_after) {
  using namespace tarvon::py;
  return queue_door(queue, [&](Queue& q) -> PyObject* {
    tarvon::NodeReport report;
    std::string text, cut;
    if (!extract_arg(job_id, "job_id", report.job_id) || !extract_arg(error, "error", text) ||
        !extract_arg(cut_after, "cut_after", cut)) {
      return nullptr;
    }
    report.succeeded = false;
    report.error = std::move(text);
    auto store = open_workflow_store(q);
    if (!store) return nullptr;
    std::vector<std::string> made;
    bool killed = false;
    const tarvon::testing_support::StepHookedWorkflowStore cutting(
        *store, [&](std::string_view step, bool after) -> std::optional<tarvon::CoreError> {
          if (killed) return tarvon::CoreError::other("the worker was killed");
          if (after) {
            made.emplace_back(step);
            killed = step.starts_with(cut);
          }
          return std::nullopt;
        });
    const auto ns = q.config.ns;
    // The report's own failure is what the kill made of it: only the calls
    // that reached the store are told.
    (void)with_workflow_store(q, cutting, [&](const tarvon::Storage& s, const tarvon::WorkflowStore& w) {
      return tarvon::mark_node_result(s, w, ns, report);
    });
    return py_list(made, [](const std::string& step) { return py_str(step); });
  });
}
