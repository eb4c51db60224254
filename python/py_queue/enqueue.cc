// VeZadad.enqueue and VeZadad.enqueue_batch: Python arguments to storage
// requests, through the quota gate, and the stored jobs back as PyJobs.
#include <utility>
#include <vector>

#include "core/quota/quota_gate.h"
#include "core/base/clock.h"
#include "python/method_frame.h"
#include "python/py/arg_table.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_job.h"
#include "python/py_queue/admin_support.h"
#include "python/py_queue/enqueue_plan.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Turns Python calls into stored jobs in three stages: extract_fields fills an argument struct
// from a field table, plan_enqueue or plan_batch checks it and builds requests, and a gate
// function writes them inside with_store. Planning faults become ValueError before anything is
// stored, while gate and storage faults go through raise_core_error. The order of each table is
// the order of the positional arguments, so new fields belong at the end.
constexpr ArgField<EnqueueArgs> kEnqueueFields[] = {
    arg<&EnqueueArgs::task_name>("task_name"),
    arg<&EnqueueArgs::payload, ByteString>("payload"),
    arg<&EnqueueArgs::queue>("queue"),
    arg<&EnqueueArgs::priority>("priority"),
    arg<&EnqueueArgs::delay_seconds>("delay_seconds"),
    arg<&EnqueueArgs::max_retries>("max_retries"),
    arg<&EnqueueArgs::timeout>("timeout"),
    arg<&EnqueueArgs::unique_key>("unique_key"),
    arg<&EnqueueArgs::metadata>("metadata"),
    arg<&EnqueueArgs::notes>("notes"),
    arg<&EnqueueArgs::depends_on>("depends_on"),
    arg<&EnqueueArgs::expires>("expires"),
    arg<&EnqueueArgs::result_ttl>("result_ttl"),
    arg<&EnqueueArgs::debounce_key>("debounce_key"),
    arg<&EnqueueArgs::debounce_window_ms>("debounce_window_ms"),
    arg<&EnqueueArgs::debounce_max_wait_ms>("debounce_max_wait_ms"),
    arg<&EnqueueArgs::debounce_replace_payload>("debounce_replace_payload"),
    arg<&EnqueueArgs::debounce_max_pending>("debounce_max_pending"),
};
// The names are derived from the field table, so the signature and the extraction cannot drift
// apart.
constexpr auto kEnqueueNames = arg_names(kEnqueueFields);
// The first two fields, task_name and payload, are required, so they must stay at the front of the
// table.
const Signature kEnqueueSignature{"VeZadad.enqueue()", kEnqueueNames, 2};

// These are parallel lists: entry i of each describes job i. Except for payloads, which must match
// task_names in length, a list may be short, and the missing entries count as not given. With
// three task names and priorities [5], job 0 gets 5 and jobs 1 and 2 get the queue's default.
constexpr ArgField<BatchArgs> kBatchFields[] = {
    arg<&BatchArgs::task_names>("task_names"),
    arg<&BatchArgs::payloads, std::vector<ByteString>>("payloads"),
    arg<&BatchArgs::queues>("queues"),
    arg<&BatchArgs::priorities>("priorities"),
    arg<&BatchArgs::max_retries_list>("max_retries_list"),
    arg<&BatchArgs::timeouts>("timeouts"),
    arg<&BatchArgs::delay_seconds_list>("delay_seconds_list"),
    arg<&BatchArgs::unique_keys>("unique_keys"),
    arg<&BatchArgs::metadata_list>("metadata_list"),
    arg<&BatchArgs::notes_list>("notes_list"),
    arg<&BatchArgs::expires_list>("expires_list"),
    arg<&BatchArgs::result_ttl_list>("result_ttl_list"),
};
constexpr auto kBatchNames = arg_names(kBatchFields);
const Signature kBatchSignature{"VeZadad.enqueue_batch()", kBatchNames, 2};

// Exactly one gate call; the request (and its payload) is moved through.
Result<Job> run_plan(const Storage& storage, EnqueuePlan plan) {
  switch (plan.route) {
    case EnqueueRoute::Debounced:
      // The debounce options are filled in only for this route, so no other case may read them.
      return gate_enqueue_debounced(storage, std::move(plan.request), plan.debounce);
    case EnqueueRoute::Unique: {
      auto unique = gate_enqueue_unique(storage, std::move(plan.request));
      if (!unique) return fail(std::move(unique.error()));
      // Only the job is passed on from the unique result. The explicit move is needed because a
      // member of a local is not moved implicitly on return.
      return std::move(unique->job);
    }
    case EnqueueRoute::Plain:
      break;
  }
  // The plain route leaves the switch and lands here, so the function returns a value on each
  // path.
  return gate_enqueue(storage, std::move(plan.request));
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kEnqueueSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    EnqueueArgs e;
    if (!extract_fields(a, kEnqueueFields, e)) return nullptr;
    // One clock reading serves both times: at now = 1000000, a delay_seconds of 2.5 gives
    // scheduled_at 1002500 and an expires of 10 gives 1010000. The struct is moved from here and
    // must not be read afterwards.
    auto plan = plan_enqueue(std::move(e), q.config, now_unix_ms(), q.storage.capabilities().max_payload_bytes);
    if (!plan) return raise_value_error(plan.error());
    // The plan is moved out inside the callback, so the callback is good for one run only; a
    // second run would send an emptied request.
    auto job = with_store(q, [&](const Storage& s) { return run_plan(s, std::move(*plan)); });
    if (!job) return raise_core_error(job.error());
    return new_py_job(std::move(*job));
  });
}

PyObject* enqueue_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kBatchSignature, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    BatchArgs b;
    if (!extract_fields(a, kBatchFields, b)) return nullptr;
    // One faulty entry refuses the whole batch before the store is called. Times are treated more
    // leniently than in enqueue: a delay of -1 means run now and an expires of -1 means no expiry,
    // where enqueue raises ValueError for both. An overflowing timeout is still refused.
    auto requests = plan_batch(std::move(b), q.config, now_unix_ms(), q.storage.capabilities().max_payload_bytes);
    if (!requests) return raise_value_error(requests.error());
    auto jobs = with_store(q, [&](const Storage& s) { return gate_enqueue_batch(s, *requests); });
    // The requests go before the jobs become Python objects: a large
    // batch's caller holds its jobs, not its jobs twice over.
    std::vector<EnqueueRequest>().swap(*requests);
    if (!jobs) return raise_core_error(jobs.error());
    return py_job_list(std::move(*jobs));
  });
}

// CPython takes the text before the "--" line as the signature shown by introspection. It is
// written by hand, so names, order and defaults must be kept in step with the field table and
// EnqueueArgs.
constexpr const char kEnqueueDoc[] =
    "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, max_retries=None, "
    "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, "
    "debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, "
    "debounce_max_pending=None)\n--\n\n"
    "Enqueue a job.\n\n"
    "The three debounce window arguments (`debounce_key`, `debounce_window_ms`, `debounce_max_wait_ms`) travel\n"
    "together: supplying all of them routes the write through `Storage::enqueue_debounced` instead of a plain\n"
    "insert, so that a burst on one key collapses into a single run. Supplying only some of them is a caller\n"
    "error rather than a partly applied window, since an absent maximum wait would mean an unbounded debounce\n"
    "that starves the job.\n\n"
    "`debounce_max_pending` is the target queue's admission cap, carried only by a debounced enqueue, because\n"
    "only the store knows whether the call adds a pending job or slides an open window.";

// The signature text here likewise has to follow the order of kBatchFields.
constexpr const char kBatchDoc[] =
    "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
    "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
    "expires_list=None, result_ttl_list=None)\n--\n\n"
    "Enqueue multiple jobs in a single transaction.";

MethodGroup enqueue_group() {
  MethodGroup g;
  // The bare base value puts this group ahead of those that add an offset to it.
  g.order = kCoreAdministrationGroup;
  g.methods = {
      fastcall_method("enqueue", enqueue, kEnqueueDoc),
      fastcall_method("enqueue_batch", enqueue_batch, kBatchDoc),
  };
  return g;
}

const GroupRegistrar kEnqueueGroup(vezadad_class(), enqueue_group());

}  // namespace
}  // namespace tarvon::py
