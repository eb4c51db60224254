/*
 * Lets a Python object open durable-step sessions for one dispatched job, with a relay object
 * standing where a step store would be. Construction parses the dispatch frame into a job and
 * keeps it beside the snapshot bytes and the relay. Opening a session first matches the requested
 * job and attempt against that job, then gives the session a new store of its own. Loading reads
 * the snapshot, while a commit calls the relay's Python method and turns its ack into a plain
 * result or an error.
 */
#include "python/attach/attached_steps.h"

#include <memory>
#include <optional>
#include <string>

#include "core/base/text_forms.h"
#include "core/step/session.h"
#include "core/step/step_store.h"
#include "core/worker/job_frame.h"
#include "core/worker/scheduler_message.h"
#include "core/worker/step_snapshot.h"
#include "python/executor/py_error.h"
#include "python/method_frame.h"
#include "python/py/binder.h"
#include "python/py/cell.h"
#include "python/py/class_def.h"
#include "python/py/gil.h"
#include "python/py/ref.h"
#include "python/py_worker_steps/session.h"
#include "python/py_worker_steps/step_errors.h"

namespace tarvon::py {
namespace {

constexpr const char* kModule = "tarvon._tarvon";

// The ack copied out of Python into plain C++ values, so that it can still be read after the
// interpreter lock is released.
struct Acked {
  bool ok = false;
  bool already = false;
  std::optional<int64_t> wake_at;
  std::optional<std::string> error;
  // Stays empty when the ack names no failure kind or one not matched in relay_commit.
  std::optional<StepFailureKind> failure;
};

// Reads one attribute of the ack; absent or None leaves `out` empty. False
// (with `problem` set) for a value of the wrong type.
template <typename T>
bool read_ack_attr(PyObject* ack, const char* name, std::optional<T>& out, std::string& problem) {
  Ref value = Ref::steal(PyObject_GetAttrString(ack, name));
  if (!value) {
    PyErr_Clear();
    return true;
  }
  if (value.get() == Py_None) return true;
  T v{};
  if (!convert(value.get(), v)) {
    problem = error_display(fetch_error());
    return false;
  }
  // The value is converted into a local first, so a failed conversion leaves `out` untouched.
  out = std::move(v);
  return true;
}

// A StepStore whose steps come from the dispatch's snapshot and whose
// commits go through the relay object.
class RelayStepStore final : public StepStore {
 public:
  RelayStepStore(Ref relay, std::shared_ptr<const std::string> snapshot)
      : relay_(std::move(relay)), snapshot_(std::move(snapshot)) {}
  // The reference is dropped in the body because members are destroyed after it, when `gil` has
  // already released the lock. The destructor takes the lock itself and so does not rely on its
  // caller holding it.
  ~RelayStepStore() override {
    AcquireGil gil;
    relay_ = Ref();
  }

  // Can answer true unconditionally because open_step_session refuses an unsupported job before it
  // builds this store.
  bool supports_steps() const override { return true; }

  Result<std::vector<RecordedStep>> load_job_steps(const std::string& job_id,
                                                   const std::optional<std::string>&) override {
    // An empty snapshot means no recorded steps and is never handed to the parser.
    if (snapshot_->empty()) return std::vector<RecordedStep>{};
    return parse_step_snapshot(job_id, *snapshot_);
  }

  // An attached executor has no store to ask: the scheduler it relays the
  // commit to holds the fence, and refuses the commit of a lost claim.
  Result<bool> claim_holds(const std::string&, const std::optional<std::string>&) override { return true; }

  Result<bool> commit_run_step(const StepWrite& w, const StepLimits&, const std::optional<std::string>&) override {
    // A step without a result is sent as empty bytes, so the relay sees no difference between a
    // missing result and an empty one.
    auto ack = relay_commit(w, "run", std::nullopt, w.result.value_or(std::string_view()));
    if (!ack) return std::unexpected(ack.error());
    return ack->already;
  }

  Result<SleepCommitResult> commit_sleep_step(const StepWrite& w, int64_t wake_at, const StepLimits&,
                                              const std::optional<std::string>&) override {
    auto ack = relay_commit(w, "sleep", wake_at, {});
    if (!ack) return std::unexpected(ack.error());
    // The deadline returned is the ack's, not the requested one: a request for 5000 answered with
    // `already` true and 4000 yields {true, 4000}. An ok ack without a deadline is therefore an
    // error, not a fallback to the requested time.
    if (!ack->wake_at) {
      return std::unexpected(
          CoreError::other("the sleep of job " + std::string(w.job_id) + " was acknowledged without a deadline"));
    }
    return SleepCommitResult{ack->already, *ack->wake_at};
  }

 private:
  // The relay's answer when it is ok; the refusal or failure as an error.
  Result<Acked> relay_commit(const StepWrite& w, const char* kind, std::optional<int64_t> wake_at,
                             std::string_view payload) {
    const std::string job_id(w.job_id);
    Acked ack;
    {
      // Declared before every Ref in this block: locals are destroyed in reverse order, so on each
      // return path the references are released while the lock is still held.
      AcquireGil gil;
      // "N" hands the call the new references made for the deadline and the payload, so they must
      // not be released here. "s#" takes a pointer with a Py_ssize_t length, hence the casts, and
      // "i" takes an int. A sleep's null, zero-length payload becomes an empty bytes object.
      Ref result = Ref::steal(PyObject_CallMethod(relay_.get(), "commit", "(s#is#sNN)", job_id.data(),
                                                  static_cast<Py_ssize_t>(job_id.size()), static_cast<int>(w.seq),
                                                  w.step_key.data(), static_cast<Py_ssize_t>(w.step_key.size()), kind,
                                                  wake_at ? PyLong_FromLongLong(*wake_at) : Py_NewRef(Py_None),
                                                  PyBytes_FromStringAndSize(payload.data(),
                                                                            static_cast<Py_ssize_t>(payload.size()))));
      if (!result) {
        const std::string text = error_display(fetch_error());
        // error_display gives "Type: message"; the message alone is the exception's text.
        const size_t colon = text.find(": ");
        // Cutting at the first ": " keeps later ones: "ValueError: bad key: x" becomes "bad key:
        // x". Text without that separator is used whole.
        return std::unexpected(CoreError::other("step '" + std::string(w.step_key) + "' of job " + job_id +
                                                " could not be committed through the executor: " +
                                                (colon == std::string::npos ? text : text.substr(colon + 2))));
      }
      std::optional<bool> ok, already;
      std::optional<std::string> failure;
      std::string problem;
      if (!read_ack_attr(result.get(), "ok", ok, problem) || !read_ack_attr(result.get(), "already", already, problem) ||
          !read_ack_attr(result.get(), "wake_at", ack.wake_at, problem) ||
          !read_ack_attr(result.get(), "error", ack.error, problem) ||
          !read_ack_attr(result.get(), "failure", failure, problem)) {
        return std::unexpected(CoreError::other("the executor returned an unreadable step ack: " + problem));
      }
      // A missing or None `ok` counts as a refusal, so only an explicit true lets a commit
      // succeed.
      ack.ok = ok.value_or(false);
      ack.already = already.value_or(false);
      if (failure == "retryable") ack.failure = StepFailureKind::Retryable;
      if (failure == "permanent") ack.failure = StepFailureKind::Permanent;
      if (failure == "superseded") ack.failure = StepFailureKind::Superseded;
    }
    // Runs after the lock is released, since it needs only the copied values. A refusal that the
    // relay returned keeps its failure kind here, unlike an exception raised by the call, which
    // becomes a plain error above.
    if (!ack.ok) return std::unexpected(make_step_commit_error(job_id, ack.error, ack.failure));
    return ack;
  }

  Ref relay_;
  std::shared_ptr<const std::string> snapshot_;
};

struct AttachedSteps {
  Ref relay;
  Job job;
  // Shared and const, so each store opened from this object reads the same bytes without copying
  // them.
  std::shared_ptr<const std::string> snapshot;
  bool supported = false;
};

using AttachedCell = Cell<AttachedSteps>;

// The order fixes the argument indices used in attached_new: 0 is the relay, 3 is `supported`.
constexpr const char* kNewNames[] = {"relay", "job_frame", "snapshot", "supported"};
const Signature kNewSig{"AttachedSteps.__new__()", kNewNames, 4};

PyObject* attached_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_call([&]() -> PyObject* {
    BoundArgs a(kNewSig);
    if (!a.bind(args, kwargs)) return nullptr;
    std::string frame;
    ByteString snapshot;
    bool supported = false;
    if (!a.extract(1, frame) || !a.extract(2, snapshot) || !a.extract(3, supported)) return nullptr;
    auto message = parse_scheduler_message(frame);
    if (!message) return raise_value_error("the dispatch frame could not be read back: " + message.error().text());
    std::optional<JobFromFrame> job = job_from_job_frame(std::move(*message), Bytes());
    // A frame can parse correctly and still carry no job; that case is refused separately from an
    // unreadable frame.
    if (!job) return raise_value_error("durable steps need the job's own dispatch frame, not a control frame");
    AttachedSteps s;
    // The relay's type is not checked here. An object without a usable `commit` is noticed only
    // when the first step is committed, as that commit's error.
    s.relay = Ref::borrow(a[0]);
    s.job = std::move(job->job);
    s.snapshot = std::make_shared<const std::string>(std::move(snapshot.bytes));
    s.supported = supported;
    // The state is complete before the Python object is made, so the failures above leave no
    // half-built object behind.
    return new_object_of_type(type, std::move(s));
  });
}

constexpr const char* kOpenNames[] = {"job_id", "attempt"};
const Signature kOpenSig{"AttachedSteps.open_step_session()", kOpenNames, 2};

PyObject* open_step_session(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<AttachedSteps>(self, kOpenSig, args, nargs, kwnames,
                                     [](AttachedSteps& s, BoundArgs& a) -> PyObject* {
    std::string job_id;
    uint32_t attempt = 0;
    if (!a.extract(0, job_id) || !a.extract(1, attempt)) return nullptr;
    if (!s.supported) {
      return raise_step_error(CoreError::other("job " + named_text(job_id) +
                                               " uses durable steps, but the scheduler this executor is attached "
                                               "to offers no step store"));
    }
    // Both the id and the attempt must match: with retry_count 2, a request for attempt 1 of the
    // same job fails as a lost claim. Widening to int64_t holds every uint32_t value, so a large
    // attempt cannot turn negative in the comparison.
    if (job_id != s.job.id || static_cast<int64_t>(attempt) != s.job.retry_count) {
      return raise_step_error(CoreError::claim_lost("job " + named_text(job_id) + " attempt " +
                                                    std::to_string(attempt) +
                                                    " is not the dispatch this executor is running (job " + s.job.id +
                                                    " attempt " + std::to_string(s.job.retry_count) + ")"));
    }
    // Each call builds a new store over the dispatch's snapshot. Commits do not change that
    // snapshot, so a session opened again loads the same recorded steps as the first.
    auto store = std::make_unique<RelayStepStore>(Ref::borrow(s.relay.get()), s.snapshot);
    auto session = StepSession::open(std::move(store), s.job, StepLimits{262144, 4194304, 1000});
    if (!session) return raise_step_error(session.error());
    return new_step_session_object(std::move(*session));
  });
}

MethodGroup attached_steps_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method(
          "open_step_session", open_step_session,
          "open_step_session($self, job_id, attempt)\n--\n\n"
          "Open the durable-step session of the dispatched attempt; commits go through the relay."),
  };
  g.slots = {{Py_tp_new, reinterpret_cast<void*>(attached_new)}};
  return g;
}

// Runs during static initialisation and binds the methods and the constructor slot to the class
// definition before any call from Python.
const GroupRegistrar kAttachedStepsGroup(attached_steps_class(), attached_steps_group());

}  // namespace

ClassDef& attached_steps_class() {
  // Built on first use, because the registrar above asks for it during static initialisation, when
  // a namespace-scope object might not exist yet. It is never deleted, so the returned reference
  // stays valid until the process ends.
  static ClassDef* cls = new ClassDef("AttachedSteps",
                                      "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
                                      "The durable steps of one job dispatched to an attached executor.",
                                      kModule, cell_size<AttachedSteps>(), AttachedCell::dealloc);
  return *cls;
}

}  // namespace tarvon::py
