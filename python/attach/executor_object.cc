/*
 * Connects to a scheduler and runs the jobs it sends in a prefork pool, behind a Python object.
 * Construction goes one way: arguments are checked under the interpreter lock, connect_executor
 * blocks without it, and only a successful attachment leads to a pool and a started handle. From
 * then on jobs reach the pool through the channel passed to PoolRunner::run, and outcomes leave
 * through the other. The methods share the handle through a mutex-guarded slot, which shutdown()
 * empties for good. Calls that may block let go of the interpreter lock first.
 */
#include "python/attach/executor_object.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/attach/dial.h"
#include "core/attach/executor.h"
#include "core/base/log.h"
#include "python/log_bridge.h"
#include "python/prefork/parent_package.h"
#include "python/prefork/pool.h"
#include "python/py/binder.h"
#include "python/py/cell.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/gil.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

constexpr const char* kExecutorModule = "tarvon._tarvon";
constexpr const char* kLogTarget = "_tarvon::executor";
// Ten seconds, and for the dial alone: attach_executor is given no limit here.
constexpr std::chrono::milliseconds kDialLimit{10000};

// The prefork pool as the attachment's slot runner.
class PoolRunner final : public AttachedRunner {
 public:
  explicit PoolRunner(std::shared_ptr<PreforkPool> pool) : pool_(std::move(pool)) {}
  void run(std::shared_ptr<BoundedChannel<DispatchedJob>> jobs,
           std::shared_ptr<BoundedChannel<TaskOutcome>> outcomes) override {
    // Nothing here can check a claim: the scheduler that dispatched the job
    // fences its outcome by the lease.
    std::function<void()> loop = pool_->start(std::move(jobs), ResultSender(std::move(outcomes)), nullptr);
    // start() returns the loop instead of running it, so the pool's work happens on the thread
    // that called run(), which returns when the loop does.
    loop();
  }
  void request_stop() override { (void)pool_->begin_stop(); }
  void cancel(const std::string& job_id) override { pool_->request_cancel(job_id); }
  void bind_link(const std::shared_ptr<ExecutorLink>& link) override { pool_->set_attachment(link); }

 private:
  std::shared_ptr<PreforkPool> pool_;
};

// The handle lock and what it guards; shared so that a waiting call keeps
// it alive.
struct HandleSlot {
  std::mutex mu;
  // Null once shutdown() has taken it, so each method tests it before use.
  std::unique_ptr<ExecutorHandle> handle;
};

// The three texts are copied out before the attachment is handed over, so the getters read them
// without the slot's mutex and still answer after shutdown().
struct ExecutorState {
  std::string scheduler_id;
  std::string executor_id;
  std::string peer;
  std::shared_ptr<HandleSlot> slot;
};

using ExecutorCell = Cell<ExecutorState>;

// Takes the handle lock without holding the interpreter lock while waiting
// for it, so a thread inside wait() can take the interpreter lock back.
std::unique_lock<std::mutex> lock_slot(HandleSlot& slot) {
  // The uncontended case takes the mutex at once and keeps the interpreter lock throughout.
  std::unique_lock<std::mutex> lock(slot.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // At the end of this block the interpreter lock is taken back with the mutex already held.
    // That order works because a thread that finds the mutex taken gives up the interpreter lock
    // before it blocks, so neither side waits for the other.
    ReleaseGil released;
    lock.lock();
  }
  return lock;
}

// A path-like argument (str, bytes or os.PathLike) as text, or absent.
bool extract_path(const BoundArgs& a, size_t i, const char* name, std::optional<std::string>& out) {
  // An argument that was not given counts as success and leaves `out` as it was.
  if (!a.given(i)) return true;
  Ref path = Ref::steal(PyOS_FSPath(a[i]));
  if (!path) {
    // The error PyOS_FSPath raised does not say which argument was at fault.
    reword_argument_error(name);
    return false;
  }
  // PyOS_FSPath returns str or bytes. Bytes are decoded with the filesystem encoding, so both
  // forms go through the same str extraction below.
  if (PyBytes_Check(path.get())) {
    path = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path.get()), PyBytes_GET_SIZE(path.get())));
    if (!path) return false;
  }
  std::string text;
  if (!extract_arg(path.get(), name, text)) return false;
  out = std::move(text);
  return true;
}

// The result travels as plain data because no Python exception can be raised without the
// interpreter lock. `error` is read when `attachment` is empty.
struct Connected {
  std::optional<ExecutorAttachment> attachment;
  std::string error;  // set when the connection failed
};

// Parse, dial and handshake, without the interpreter lock.
Connected connect_executor(const std::string& address_text, ExecutorOptions options,
                           const AttachTlsOptions& tls) {
  Connected out;
  auto address = parse_attach_address(address_text);
  if (!address) {
    out.error = address.error().text;
    return out;
  }
  auto stream = dial_attach_tls(*address, kDialLimit, tls);
  if (!stream) {
    out.error = "could not reach the scheduler at " + address->display() + ": " + stream.error().text;
    return out;
  }
  auto attached = attach_executor(std::move(*stream), std::move(options));
  if (!attached) {
    // A refusal keeps its text as it stands; other faults get the address in front, so the message
    // says which connection failed.
    out.error = attached.error().kind == AttachError::Kind::Refused
                    ? attached.error().text()
                    : "could not attach to " + address->display() + ": " + attached.error().text();
    return out;
  }
  out.attachment = std::move(*attached);
  return out;
}

// The token is a secret: its faults never show it. A NUL would end it early
// on the wire, so the scheduler would check another token.
bool check_token(const std::optional<std::string>& token) {
  if (!token) return true;
  const char* fault = nullptr;
  // At most one of the two faults applies, since an empty token has no NUL to find.
  if (token->empty()) fault = "token must not be empty (None attaches without one)";
  if (token->find('\0') != std::string::npos) fault = "token must not contain a NUL character";
  if (fault != nullptr) raise_value_error(fault);
  return fault == nullptr;
}

// The order is a contract: executor_new extracts by these positions, 0 for address up to 8 for
// tls_key.
constexpr const char* kNames[] = {"address", "app_path", "tasks",    "slots",   "token",
                                  "executor_id", "tls_ca", "tls_cert", "tls_key"};
// The 4 makes the names up to slots required; token and those after it may be left out.
const Signature kNewSignature{"Executor.__new__()", kNames, 4};

// Checks everything that can be checked locally before dialling, so a bad argument never reaches
// the scheduler. The pool is created only after the handshake has succeeded.
PyObject* executor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_call([&]() -> PyObject* {
    BoundArgs a(kNewSignature);
    if (!a.bind(args, kwargs)) return nullptr;
    std::string address;
    std::string app_path;
    std::vector<std::string> tasks;
    uint32_t slots = 0;
    std::optional<std::string> token;
    std::optional<std::string> executor_id;
    AttachTlsOptions tls;
    // Extraction stops at the first argument that fails, and that argument's error is the one
    // Python sees.
    if (!a.extract(0, address) || !a.extract(1, app_path) || !a.extract(2, tasks) || !a.extract(3, slots) ||
        !a.extract(4, token) || !a.extract(5, executor_id) || !extract_path(a, 6, "tls_ca", tls.tls_ca) ||
        !extract_path(a, 7, "tls_cert", tls.tls_cert) || !extract_path(a, 8, "tls_key", tls.tls_key)) {
      return nullptr;
    }
    if (!check_name(address, "address") || !check_names(tasks, "tasks") ||
        !check_optional_name(executor_id, "executor_id") || !check_token(token)) {
      return nullptr;
    }
    // Each prefork child gets app_path on its command line, which ends at the
    // first NUL: the children would import another file than the one given.
    if (app_path.find('\0') != std::string::npos) {
      return raise_value_error("app_path must not contain a NUL character: " + shown(app_path));
    }
    if (slots == 0) return raise_value_error("slots must be at least 1");
    if (tasks.empty()) {
      return raise_value_error("no tasks are registered on this app, so the executor would never be sent any work");
    }
    // PySys_GetObject returns a borrowed reference, and null without setting an error when the
    // attribute is missing. That is why the branch below raises its own error only if none is
    // pending.
    Ref executable = Ref::borrow(PySys_GetObject("executable"));
    std::string running;
    if (!executable || !convert(executable.get(), running)) {
      if (!PyErr_Occurred()) raise(PyExc_RuntimeError, "sys.executable is not set");
      return nullptr;
    }

    ExecutorOptions options = ExecutorOptions::make("python", "2.1.0");
    // Without an id from the caller the one in the options stays, and state.executor_id is read
    // back from the attachment further down.
    if (executor_id) options.executor_id = *executor_id;
    options.token = std::move(token);
    options.tasks = std::move(tasks);
    options.slots = slots;
    // Offers step support; whether it is used depends on the scheduler listing the same
    // capability, tested below.
    options.capabilities = {"steps"};
    // Dialling and the handshake may take seconds, during which other Python threads go on
    // running. Options are moved in, so nothing below may read them; the attachment carries its
    // own.
    Connected connected = without_gil([&] { return connect_executor(address, std::move(options), tls); });
    if (!connected.attachment) return raise(PyExc_RuntimeError, connected.error);
    ExecutorAttachment& attachment = *connected.attachment;
    // Has to be worked out before start_executor, which takes the attachment by move.
    const bool steps = std::find(attachment.capabilities.begin(), attachment.capabilities.end(), "steps") !=
                       attachment.capabilities.end();

    PreforkSettings settings;
    // One child for each slot announced to the scheduler, so slots=4 gives four children.
    settings.children = slots;
    settings.python = prefork_python_executable(running);
    settings.app_path = app_path;
    settings.package_root = parent_package_root();
    settings.import_path = parent_import_path();
    // The job's claim is not held by this process, so there is no owner to name.
    settings.claim_owner = std::nullopt;
    // Children relay step commits only if the scheduler advertised the capability as well.
    settings.relays_steps = steps;
    auto runner = std::make_shared<PoolRunner>(PreforkPool::create(std::move(settings)));

    ExecutorState state;
    // These three reads must stay ahead of the move into start_executor; afterwards the attachment
    // is in a moved-from state.
    state.scheduler_id = attachment.scheduler_id;
    state.executor_id = attachment.options.executor_id;
    state.peer = attachment.peer;
    state.slot = std::make_shared<HandleSlot>();
    state.slot->handle = start_executor(std::move(attachment), runner);
    // The lack of a step store does not fail the attach; it is logged and the executor runs on.
    if (!steps) {
      log_info(kLogTarget, "[tarvon] scheduler " + state.scheduler_id +
                               " advertises no step store; durable steps on executor " + state.executor_id +
                               " will be refused rather than run un-memoized");
    }
    return new_object_of_type(type, std::move(state));
  });
}

// Shared frame of the methods: binds the arguments, borrows the cell and runs `body`. The borrow
// lasts until `body` returns, so a blocked wait() holds it all along; it is a shared one so that
// stop() or shutdown() can enter from another thread meanwhile.
template <typename F>
PyObject* with_state(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kw,
                     F&& body) {
  return py_call([&]() -> PyObject* {
    BoundArgs bound(sig);
    if (!bound.bind(args, nargs, kw)) return nullptr;
    ExecutorCell* cell = ExecutorCell::of(self);
    SharedBorrow borrow(cell->borrow);
    if (!borrow.ok()) return nullptr;
    return body(cell->value(), bound);
  });
}

const Signature kIsRunningSig{"Executor.is_running()", {}, 0};
constexpr const char* kWaitNames[] = {"timeout_ms"};
const Signature kWaitSig{"Executor.wait()", kWaitNames, 1};
const Signature kStopSig{"Executor.stop()", {}, 0};
const Signature kShutdownSig{"Executor.shutdown()", {}, 0};

PyObject* is_running(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_state(self, kIsRunningSig, args, n, kw, [](ExecutorState& s, BoundArgs&) -> PyObject* {
    // Declared before the lock, so the mutex is released before this reference to its slot goes.
    std::shared_ptr<HandleSlot> slot = s.slot;
    auto lock = lock_slot(*slot);
    // Both parts are needed: after shutdown() there is no handle, and before it the link may have
    // ended by itself.
    return py_bool(slot->handle && !slot->handle->link()->session_ended());
  });
}

PyObject* wait(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_state(self, kWaitSig, args, n, kw, [](ExecutorState& s, BoundArgs& a) -> PyObject* {
    uint64_t timeout_ms = 0;
    if (!a.extract(0, timeout_ms)) return nullptr;
    // The wait holds the link, not the handle lock: a stop or shutdown from
    // another thread must get through while it waits.
    std::shared_ptr<ExecutorLink> link;
    {
      std::shared_ptr<HandleSlot> slot = s.slot;
      auto lock = lock_slot(*slot);
      // A slot emptied by shutdown() counts as an ended session, whatever the timeout.
      if (!slot->handle) Py_RETURN_TRUE;
      link = slot->handle->link();
    }
    // Beyond a century is as good as forever, and keeps the deadline in range.
    const auto wait = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 3'155'760'000'000ULL));
    // False means the time ran out first. A timeout_ms of 18446744073709551615 arrives here as
    // 3155760000000, a hundred years of 365.25 days; uncapped, it would turn into -1 as a signed
    // 64-bit count.
    const bool ended = without_gil([&] { return link->wait_session_ended(wait); });
    return py_bool(ended);
  });
}

PyObject* stop(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_state(self, kStopSig, args, n, kw, [](ExecutorState& s, BoundArgs&) -> PyObject* {
    std::shared_ptr<HandleSlot> slot = s.slot;
    auto lock = lock_slot(*slot);
    // The mutex stays held during the call, so a concurrent shutdown() cannot take the handle away
    // under it. The handle is left in the slot, since shutdown() still has to join it. After
    // shutdown() this does nothing.
    if (slot->handle) without_gil([&] { slot->handle->begin_drain(); });
    Py_RETURN_NONE;
  });
}

PyObject* shutdown(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
  return with_state(self, kShutdownSig, args, n, kw, [](ExecutorState& s, BoundArgs&) -> PyObject* {
    std::unique_ptr<ExecutorHandle> handle;
    {
      std::shared_ptr<HandleSlot> slot = s.slot;
      auto lock = lock_slot(*slot);
      // Taking the handle out under the mutex lets one caller alone do the shutdown; a second
      // finds null and returns at once. Other methods need not wait for the drain, and already see
      // the session as ended.
      handle = std::move(slot->handle);
    }
    if (handle) {
      without_gil([&] {
        handle->shutdown();
        // Destroyed here, while the interpreter lock is released. Left to the end of the method,
        // the teardown would run with that lock held.
        handle.reset();
      });
    }
    Py_RETURN_NONE;
  });
}

// The field is a template argument, so each getter is a function of its own and needs no closure
// pointer.
template <std::string ExecutorState::*Field>
PyObject* read_text(PyObject* self, void*) {
  ExecutorCell* cell = ExecutorCell::of(self);
  SharedBorrow borrow(cell->borrow);
  if (!borrow.ok()) return nullptr;
  return py_str(cell->value().*Field);
}

MethodGroup executor_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method(
          "is_running", is_running,
          "is_running($self)\n--\n\nWhether the scheduler session is still open."),
      fastcall_method(
          "wait", wait,
          "wait($self, timeout_ms)\n--\n\nBlock for at most `timeout_ms`, returning whether the session has "
          "ended."),
      fastcall_method("stop", stop,
                      "stop($self)\n--\n\nAsk the scheduler to stop sending work and finish what is in flight."),
      fastcall_method(
          "shutdown", shutdown,
          "shutdown($self)\n--\n\nDrain in-flight work, disconnect, and join. Idempotent."),
  };
  // The null setters make these attributes read-only in Python.
  g.getset = {
      PyGetSetDef{"scheduler_id", read_text<&ExecutorState::scheduler_id>, nullptr,
                  "Identity the scheduler announced when it accepted this attach.", nullptr},
      PyGetSetDef{"executor_id", read_text<&ExecutorState::executor_id>, nullptr,
                  "Identity this executor attached under.", nullptr},
      PyGetSetDef{"peer", read_text<&ExecutorState::peer>, nullptr, "Peer label of the scheduler connection.",
                  nullptr},
  };
  g.slots = {{Py_tp_new, reinterpret_cast<void*>(executor_new)}};
  return g;
}

// Runs during static initialization. executor_class() creates its object on first call, so this
// does not depend on the order in which source files are initialized.
const GroupRegistrar kExecutorGroup(executor_class(), executor_group());

}  // namespace

ClassDef& executor_class() {
  // Allocated once and never deleted, so no destructor runs for it at process exit.
  static ClassDef* cls = new ClassDef(
      "Executor",
      "Executor(address, app_path, tasks, slots, token=None, executor_id=None, tls_ca=None, tls_cert=None, "
      "tls_key=None)\n--\n\n"
      "A running attachment to a scheduler.\n\n"
      "The handshake happens in `__new__`, so a bad token or an unreachable scheduler raises there rather than "
      "after the prefork pool has been built. The object then runs the jobs the scheduler sends in `slots` "
      "prefork children over `app_path` until `stop` or `shutdown`.",
      kExecutorModule, cell_size<ExecutorState>(), ExecutorCell::dealloc);
  return *cls;
}

}  // namespace tarvon::py
