// VeZadad lock methods: named locks kept in the store, shared by every
// queue object on it (no namespace), with the system's own elections.
#include <cstdint>
#include <string>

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

// The text signatures of acquire_lock and extend_lock repeat this value as ttl_ms=30000, so a
// change here must be made there too.
constexpr int64_t kDefaultLockTtlMs = 30000;

constexpr const char* kTtlNames[] = {"lock_name", "owner_id", "ttl_ms"};
constexpr const char* kOwnerNames[] = {"lock_name", "owner_id"};
constexpr const char* kNameOnly[] = {"lock_name"};
// Two of the three names are required, which leaves `ttl_ms` optional for both acquiring and
// extending.
const Signature kAcquireSig{"VeZadad.acquire_lock()", kTtlNames, 2};
const Signature kExtendSig{"VeZadad.extend_lock()", kTtlNames, 2};
const Signature kReleaseSig{"VeZadad.release_lock()", kOwnerNames, 2};
const Signature kInfoSig{"VeZadad.get_lock_info()", kNameOnly, 1};

// acquire_lock and extend_lock: the same arguments and check, one store call.
template <typename Op>
PyObject* timed_lock_call(PyObject* self, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, Op op) {
  // The body captures `op` by reference, which holds because the frame runs it and returns its
  // result before this function ends.
  return method_frame<Queue>(self, sig, args, nargs, kwnames, [&](Queue& q, BoundArgs& a) -> PyObject* {
    std::string name;
    std::string owner;
    // Set before extraction so that a call without `ttl_ms` keeps the default.
    int64_t ttl_ms = kDefaultLockTtlMs;
    // Reading stops at the first argument that fails, so the exception describes the earliest bad
    // one and the store is not reached.
    if (!extract_name(a, 0, name) || !extract_name(a, 1, owner) || !a.extract(2, ttl_ms)) return nullptr;
    // Zero and negative times are refused before the store call; 1 is the smallest accepted value.
    if (ttl_ms <= 0) return raise_value_error("ttl_ms must be positive");
    // The store saturates now + ttl_ms at the integer limit, so any positive
    // ttl is accepted.
    auto done = with_store(q, [&](const Storage& s) { return op(s, name, owner, ttl_ms); });
    // Two outcomes are kept apart: a store failure raises, while a lock that was not obtained or
    // extended is an ordinary False.
    if (!done) return raise_core_error(done.error());
    return py_bool(*done);
  });
}

// Differs from extend_lock only in its signature and store call. The lambda runs inside
// with_store, without the interpreter lock, so it must work on C++ values and touch no Python
// object.
PyObject* acquire_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return timed_lock_call(self, kAcquireSig, args, nargs, kwnames,
                         [](const Storage& s, const std::string& n, const std::string& o, int64_t ttl) {
                           return s.acquire_lock(n, o, ttl);
                         });
}

PyObject* extend_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return timed_lock_call(self, kExtendSig, args, nargs, kwnames,
                         [](const Storage& s, const std::string& n, const std::string& o, int64_t ttl) {
                           return s.extend_lock(n, o, ttl);
                         });
}

// Takes no time to live, so it does not go through timed_lock_call. The owner goes to the store
// together with the name, and the store's answer decides the bool; this method makes no ownership
// check of its own.
PyObject* release_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kReleaseSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string name;
    std::string owner;
    if (!extract_name(a, 0, name) || !extract_name(a, 1, owner)) return nullptr;
    // Both strings are captured by reference and stay alive in this frame until the store call has
    // returned.
    auto done = with_store(q, [&](const Storage& s) { return s.release_lock(name, owner); });
    if (!done) return raise_core_error(done.error());
    return py_bool(*done);
  });
}

PyObject* get_lock_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kInfoSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string name;
    if (!extract_name(a, 0, name)) return nullptr;
    auto info = with_store(q, [&](const Storage& s) { return s.get_lock_info(name); });
    if (!info) return raise_core_error(info.error());
    // `info` has two layers: the Result, already checked, reports a store failure, and the
    // optional inside it is empty when there is no lock to describe, which gives None. The dict is
    // built here, after with_store, because creating Python objects needs the interpreter lock.
    return py_optional(*info, [](const LockInfo& l) { return described_dict(l, lock_info_fields); });
  });
}

MethodGroup lock_group() {
  MethodGroup g;
  // Places the locks before the periodic group at 42 and the audit group at 44.
  g.order = kCoreAdministrationGroup + 40;
  g.methods = {
      fastcall_method("acquire_lock", acquire_lock,
                      "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
                      "Acquire a distributed lock for `ttl_ms`, timed by the store's clock.\n"
                      "Returns True if acquired."),
      fastcall_method("release_lock", release_lock,
                      "release_lock($self, lock_name, owner_id)\n--\n\n"
                      "Release a distributed lock. Returns True if released."),
      fastcall_method("extend_lock", extend_lock,
                      "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
                      "Extend a lock's TTL to `ttl_ms` from now on the store's clock.\n"
                      "Returns True if extended."),
      fastcall_method("get_lock_info", get_lock_info,
                      "get_lock_info($self, lock_name)\n--\n\n"
                      "Get info about a lock. Returns dict or None."),
  };
  return g;
}

// Built during static initialization, when lock_group() runs once to fill the table passed to the
// class.
const GroupRegistrar kLockGroup(vezadad_class(), lock_group());

}  // namespace
}  // namespace tarvon::py
