// VeZadad periodic-task methods: declare, list, delete, pause and resume
// the cron schedules of the queue's namespace.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/base/clock.h"
#include "core/cron/cron.h"
#include "python/method_frame.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/coord_dict.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/record_dict.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Shared by register_periodic and _check_periodic_schedule. read_registration addresses these by
// position, 0 for `name` to 5 for `timezone`, so reordering them means changing its indexes and
// the text signatures as well.
constexpr const char* kRegisterNames[] = {"name", "task_name", "cron_expr", "args", "queue", "timezone"};
constexpr const char* kName[] = {"name"};
// The first three names are required; `args`, `queue` and `timezone` may be left out.
const Signature kRegisterSig{"VeZadad.register_periodic()", kRegisterNames, 3};
const Signature kListPeriodicSig{"VeZadad.list_periodic()", {}, 0};
const Signature kDeletePeriodicSig{"VeZadad.delete_periodic()", kName, 1};
const Signature kPauseSig{"VeZadad.pause_periodic()", kName, 1};
const Signature kResumeSig{"VeZadad.resume_periodic()", kName, 1};
const Signature kCheckSig{"VeZadad._check_periodic_schedule()", kRegisterNames, 3};

// The schedule's first run after `now`, or the fault of its expression or
// time zone (the text register_periodic refuses them with).
Result<int64_t> first_run(const std::string& cron_expr, const std::optional<std::string>& timezone, int64_t now) {
  // Only an absent time zone takes the plain form. An empty string is still a given zone and is
  // passed on to be judged as one.
  return timezone ? next_cron_run_in_timezone(cron_expr, now, *timezone) : next_cron_run(cron_expr, now);
}

// The registration the arguments describe, with its first run, or false
// with the exception set: every check register_periodic makes before it
// touches the store (the names, the expression, the time zone), so a bad
// schedule stores nothing.
bool read_registration(const Queue& q, BoundArgs& a, PeriodicRegistration& reg) {
  // Kept apart from `reg` until its size has been checked; when it is absent, `reg.args` is left
  // untouched.
  std::optional<ByteString> payload;
  // Assigned before extraction, so a call without `queue` keeps this name.
  reg.queue = "default";
  // The order of this chain decides which fault is reported, since it stops at the first one. The
  // length check sits directly after the expression is read, so an oversized text is refused
  // before the cron parser sees it.
  if (!extract_name(a, 0, reg.name) || !extract_name(a, 1, reg.task_name) || !a.extract(2, reg.cron_expr) ||
      !check_length(reg.cron_expr, kMaxCronExprBytes, a.name(2)) || !a.extract(3, payload) ||
      !extract_name(a, 4, reg.queue) || !a.extract(5, reg.timezone)) {
    return false;
  }
  auto next = first_run(reg.cron_expr, reg.timezone, now_unix_ms());
  if (!next) {
    raise_value_error(next.error().message());
    return false;
  }
  if (payload) {
    // The size limit comes from the store in use, not from a constant. This check follows the cron
    // parse, so a call with both a bad expression and an oversized payload reports the expression.
    if (!check_payload(payload->bytes, q.storage.capabilities().max_payload_bytes, a.name(3))) return false;
    reg.args = std::move(payload->bytes);
  }
  // The namespace comes from the queue's configuration and cannot be chosen by the caller.
  reg.ns = q.config.ns;
  // A proposal computed from this process's clock: for a schedule that already exists, the stored
  // next run moves only if the expression or time zone changed.
  reg.next_run = *next;
  // Applies to a new schedule; declaring an existing one again does not lift an operator's pause.
  reg.enabled = true;
  return true;
}

PyObject* register_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kRegisterSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    PeriodicRegistration reg;
    if (!read_registration(q, a, reg)) return nullptr;
    // Everything Python supplied has been copied into `reg` by now, so the store can work from it
    // while the interpreter lock is released.
    auto done = with_store(q, [&](const Storage& s) { return s.register_periodic(reg); });
    if (!done) return raise_core_error(done.error());
    return py_none();
  });
}

// register_periodic without the store: a schedule declared with
// `@queue.periodic` is refused where it is declared, not when a worker
// starts.
PyObject* check_periodic_schedule(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Shares read_registration with register_periodic, so both refuse the same arguments with the
  // same message. The finished registration is simply discarded; a check added to only one of the
  // two methods would break that match.
  return method_frame<Queue>(self, kCheckSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    PeriodicRegistration reg;
    if (!read_registration(q, a, reg)) return nullptr;
    return py_none();
  });
}

// The opaque payloads stay in the store.
PyObject* periodic_dict(const PeriodicEntry& e) {
  // The third argument lists the fields to leave out. The namespace is dropped as well, since the
  // listing asks the store for the queue's own namespace.
  return described_dict(e, periodic_entry_fields, {"args", "kwargs", "namespace"});
}

PyObject* list_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kListPeriodicSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // The records are fetched as C++ values first and turned into dicts only after with_store has
    // taken the interpreter lock back.
    auto entries = with_store(q, [&](const Storage& s) { return s.list_periodic(q.config.ns); });
    if (!entries) return raise_core_error(entries.error());
    return py_list(*entries, periodic_dict);
  });
}

// delete, pause and resume: one named schedule of the namespace, a bool back.
template <typename Op>
PyObject* by_name(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Op op) {
  // The signature and `op` are all that vary between the three callers. The queue's namespace goes
  // along with each call, so a schedule of the same name in another namespace is not the one
  // addressed.
  return method_frame<Queue>(self, sig, args, nargs, kwnames, [&](Queue& q, BoundArgs& a) -> PyObject* {
    std::string name;
    if (!extract_name(a, 0, name)) return nullptr;
    auto found = with_store(q, [&](const Storage& s) { return op(s, name, q.config.ns); });
    // A missing schedule is not an error: it comes back as False, and only a store failure raises.
    if (!found) return raise_core_error(found.error());
    return py_bool(*found);
  });
}

using Ns = std::optional<std::string>;

PyObject* delete_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name(self, kDeletePeriodicSig, args, nargs, kwnames,
                 [](const Storage& s, const std::string& n, const Ns& ns) { return s.delete_periodic(n, ns); });
}

// Pausing and resuming are the same store call with a different flag. The schedule itself stays
// stored, so it still appears in list_periodic while paused.
PyObject* pause_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name(self, kPauseSig, args, nargs, kwnames, [](const Storage& s, const std::string& n, const Ns& ns) {
    return s.set_periodic_enabled(n, false, ns);
  });
}

PyObject* resume_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return by_name(self, kResumeSig, args, nargs, kwnames, [](const Storage& s, const std::string& n, const Ns& ns) {
    return s.set_periodic_enabled(n, true, ns);
  });
}

MethodGroup periodic_group() {
  MethodGroup g;
  // Places this group between the locks at 40 and the audit methods at 44.
  g.order = kCoreAdministrationGroup + 42;
  g.methods = {
      fastcall_method(
          "register_periodic", register_periodic,
          "register_periodic($self, name, task_name, cron_expr, args=None, queue=\"default\", timezone=None)\n--\n\n"
          "Declare a periodic task schedule, as a worker does for every\n"
          "`@queue.periodic` at start.\n\n"
          "A declaration, not an overwrite: an existing schedule keeps an\n"
          "operator's pause and its last run, and its next run moves only when the\n"
          "cron expression or timezone changed. A new one is inserted enabled.\n\n"
          "`args` is the whole `(args, kwargs)` payload; the stored `kwargs`\n"
          "column is reserved, so there is no separate parameter for it.\n\n"
          "Without `args` the jobs run the task with no arguments. `cron_expr` has\n"
          "6 or 7 fields, seconds first: second, minute, hour, day of month, month,\n"
          "day of week, and an optional year (\"0 */5 * * * *\" fires every five\n"
          "minutes on the minute); the 5-field form without seconds is refused, and\n"
          "so is an expression over 1,024 bytes (ValueError naming cron_expr)."),
      fastcall_method("_check_periodic_schedule", check_periodic_schedule,
                      "_check_periodic_schedule($self, name, task_name, cron_expr, args=None, queue=\"default\", "
                      "timezone=None)\n--\n\n"
                      "Refuse a schedule that `register_periodic` would refuse, with its\n"
                      "message, without touching the store."),
      fastcall_method("list_periodic", list_periodic,
                      "list_periodic($self)\n--\n\n"
                      "List the periodic tasks registered in this queue's namespace, enabled or\n"
                      "paused. Omits the opaque args/kwargs payloads; `last_run`/`next_run` are\n"
                      "Unix milliseconds."),
      fastcall_method("delete_periodic", delete_periodic,
                      "delete_periodic($self, name)\n--\n\n"
                      "Remove a periodic task. Returns false if this queue's namespace had no\n"
                      "task by that name."),
      fastcall_method("pause_periodic", pause_periodic,
                      "pause_periodic($self, name)\n--\n\n"
                      "Pause a periodic task so it stops firing. Returns false if no task had that name."),
      fastcall_method("resume_periodic", resume_periodic,
                      "resume_periodic($self, name)\n--\n\n"
                      "Resume a paused periodic task. Returns false if no task had that name."),
  };
  return g;
}

// Initialized with the other static objects. It stands last because periodic_group() needs the
// functions above it.
const GroupRegistrar kPeriodicGroup(vezadad_class(), periodic_group());

}  // namespace
}  // namespace tarvon::py
