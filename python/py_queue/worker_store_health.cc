// The VeZadad methods through which a part of a worker run written in
// Python (the workflow tracker) tells the run's one store health of its
// store calls, as the run's native parts do (store_health.h): a failure
// that says the store is away is the outage's, told once for the whole
// worker, and the caller logs its own line at DEBUG only; a call that
// reached the store ends an outage the poll loop did not meet.
//
// Both are no-ops without a live run of the worker id here. Neither calls
// the store; the health may log the outage's lines.
#include <string>

#include "core/base/clock.h"
#include "core/base/core_error.h"
#include "core/scheduler/store_health.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/ref.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

constexpr int kWorkerStoreHealthGroup = 301;

constexpr const char* kFailureNames[] = {"worker_id", "error", "waited"};
const Signature kFailureSignature{"VeZadad._note_store_failure()", kFailureNames, 2};

constexpr const char* kAnswerNames[] = {"worker_id"};
const Signature kAnswerSignature{"VeZadad._note_store_answer()", kAnswerNames, 1};

// The store error `exc` carries when the engine raised it for a store that
// is away (errors.h); none for any other exception.
std::optional<CoreError> store_away_error(PyObject* exc) {
  Ref marked = Ref::steal(PyObject_GetAttrString(exc, kStoreAwayAttribute));
  if (!marked) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (PyObject_IsTrue(marked.get()) != 1) return std::nullopt;
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The display text alone, as the engine showed it.
  return CoreError::other(std::string(data, static_cast<size_t>(size))).with_store_condition({.unavailable = true});
}

PyObject* note_store_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kFailureSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    std::string worker_id;
    double waited = 0;
    if (!b.extract(0, worker_id) || !b.extract(2, waited)) return nullptr;
    if (!(waited >= 0) || waited > 1e9) return raise_value_error("waited must be a number of seconds, 0 or more");
    const std::shared_ptr<StoreHealth> health = q.run_state->store_health(worker_id);
    if (!health) Py_RETURN_FALSE;
    const std::optional<CoreError> error = store_away_error(b[1]);
    if (!error) Py_RETURN_FALSE;
    // A call the run's stop cut (queue.h): its line is DEBUG, and no outage
    // begins.
    if (const auto deadline = q.run_state->call_deadline(); deadline && deadline->passed()) Py_RETURN_TRUE;
    // The failed call began `waited` seconds ago: the outage counts from
    // then when no other call went unanswered earlier.
    const int64_t now = monotonic_now_ms();
    const auto began = now - static_cast<int64_t>(waited * 1000);
    return PyBool_FromLong(health->note_outside_failure(*error, now, began) ? 1 : 0);
  });
}

PyObject* note_store_answer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kAnswerSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& b) -> PyObject* {
    std::string worker_id;
    if (!b.extract(0, worker_id)) return nullptr;
    if (const std::shared_ptr<StoreHealth> health = q.run_state->store_health(worker_id)) {
      if (auto ended = health->note_outside_success(monotonic_now_ms())) log_outage_end(*ended);
    }
    Py_RETURN_NONE;
  });
}

MethodGroup worker_store_health_group() {
  MethodGroup g;
  g.order = kWorkerStoreHealthGroup;
  g.methods = {
      fastcall_method("_note_store_failure", note_store_failure,
                      "_note_store_failure($self, worker_id, error, waited=0.0)\n--\n\n"
                      "Tell the store health of the run of `worker_id` here that a store call of a part of the run\n"
                      "failed with the exception `error` after waiting `waited` seconds (the outage counts from the\n"
                      "start of the first call that went unanswered). True when the failure says the store is away:\n"
                      "the run's store health tells that outage, once for the whole worker, and the caller logs its\n"
                      "own line at DEBUG. False for any other failure, or without a run of `worker_id` here."),
      fastcall_method("_note_store_answer", note_store_answer,
                      "_note_store_answer($self, worker_id)\n--\n\n"
                      "Tell the store health of the run of `worker_id` here that a store call of a part of the run\n"
                      "reached the store: an outage that only parts outside the poll loop met ends. Nothing without\n"
                      "a run of `worker_id` here."),
  };
  return g;
}

const GroupRegistrar kWorkerStoreHealthGroupRegistrar(vezadad_class(), worker_store_health_group());

}  // namespace
}  // namespace tarvon::py
