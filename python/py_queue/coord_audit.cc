// VeZadad dashboard audit methods: start, feed and stop the queue's audit
// recorder (audit_recorder.h).
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py/gil.h"
#include "python/py_queue/coord_dict.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

constexpr uint64_t kSecondsPerDay = 86400;
constexpr const char* kStartNames[] = {"retention_days"};
constexpr const char* kRecordNames[] = {"method", "path", "status", "username"};
// The last number is how many leading arguments are required: recording needs three of its four,
// so `username` may be left out.
const Signature kStartSig{"VeZadad.start_dashboard_audit()", kStartNames, 1};
const Signature kRecordSig{"VeZadad.record_dashboard_action()", kRecordNames, 3};
const Signature kCloseSig{"VeZadad.close_dashboard_audit()", {}, 0};

PyObject* start_dashboard_audit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kStartSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    uint64_t days = 0;
    if (!a.extract(0, days)) return nullptr;
    // Zero is refused here because a retention of no time would put the prune cutoff at the
    // present moment.
    if (days == 0) return raise_value_error("audit retention must be at least 1 day");
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    // Dividing first detects overflow before it happens: 2 days become 172800 seconds, while a
    // count above limit / 86400 is pinned to the maximum. A wrapped product could come out small
    // and make the recorder prune recent records.
    const uint64_t seconds = days > limit / kSecondsPerDay ? limit : days * kSecondsPerDay;
    // The recorder gets its own Storage handle because its detached writer thread may outlive this
    // call, and even the queue, when a close gives up waiting. The result holds text only when the
    // thread could not start; a slot that already has a recorder also answers None.
    auto failed = without_gil([&] { return start_audit(*q.audit, q.storage.clone(), q.config.ns, seconds); });
    if (failed) return raise(PyExc_RuntimeError, *failed);
    return py_none();
  });
}

// Keeps the interpreter lock: the hand-off to the buffer never waits on the
// store.
PyObject* record_action(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kRecordSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string method;
    std::string path;
    uint16_t status = 0;
    std::optional<std::string> username;
    // Arguments are read in parameter order and the first failure stops the chain with its
    // exception set. An absent username stays empty and is passed on as such, which is how a
    // dashboard without sign-in is told from a named user.
    if (!a.extract(0, method) || !a.extract(1, path) || !a.extract(2, status) || !a.extract(3, username)) {
      return nullptr;
    }
    // The slot mutex taken inside is held only briefly by a concurrent close, which empties the
    // slot before it starts its long wait.
    record_dashboard_action(*q.audit, method, path, status, username);
    return py_none();
  });
}

PyObject* close_dashboard_audit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kCloseSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // Closing can wait up to ten seconds for the writer, so other Python threads must be able to
    // run meanwhile. Once the slot is empty, a second close returns at once and a later start can
    // install a new recorder.
    without_gil([&] { close_audit(*q.audit); });
    return py_none();
  });
}

MethodGroup audit_group() {
  MethodGroup g;
  g.order = kCoreAdministrationGroup + 44;
  g.methods = {
      fastcall_method("start_dashboard_audit", start_dashboard_audit,
                      "start_dashboard_audit($self, retention_days)\n--\n\n"
                      "Start recording dashboard actions into this queue's namespace,\n"
                      "pruning records older than `retention_days`. A second call while\n"
                      "recording is a no-op."),
      fastcall_method("record_dashboard_action", record_action,
                      "record_dashboard_action($self, method, path, status, username=None)\n--\n\n"
                      "Record one answered dashboard request. `username` is the signed-in\n"
                      "user, `None` a dashboard with auth off. Anything but a state-changing\n"
                      "route records nothing; never blocks on storage."),
      fastcall_method("close_dashboard_audit", close_dashboard_audit,
                      "close_dashboard_audit($self)\n--\n\n"
                      "Stop recording and flush what is buffered, waiting at most ten\n"
                      "seconds."),
  };
  return g;
}

// Constructed during static initialization. Nothing else refers to this object; its constructor
// call is what passes the group to the class.
const GroupRegistrar kAuditGroup(vezadad_class(), audit_group());

}  // namespace
}  // namespace tarvon::py
