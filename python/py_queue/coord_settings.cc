// VeZadad settings, contract floor and schema methods: the store-wide map
// of dashboard settings (no namespace), the floor kept in it, and the
// schema's migration on the caller's schedule.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/storage/contract.h"
#include "python/method_frame.h"
#include "python/py/checks.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/coord_dict.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

// Exposes the store's settings, its contract floor and its schema migration to Python. Each method
// follows the same path: take the arguments out of BoundArgs, make the storage call inside
// with_store, then raise on failure or convert the result. Apart from migrate, which may also fill
// the queue's workflow cell, the methods here change no state of the Queue object themselves. The
// name arrays fix the argument positions that the extraction calls use as indexes.
constexpr const char* kKey[] = {"key"};
constexpr const char* kKeyValue[] = {"key", "value"};
// The order is part of the interface: set_setting_if reads positions 0, 1 and 2 as key, expected
// and value, so reordering this array without changing those indexes would swap arguments
// silently.
constexpr const char* kKeyExpectedValue[] = {"key", "expected", "value"};
constexpr const char* kLevel[] = {"level"};
const Signature kGetSig{"VeZadad.get_setting()", kKey, 1};
const Signature kSetSig{"VeZadad.set_setting()", kKeyValue, 2};
// All three arguments are required, so a caller who means "must be unset" has to pass None for
// expected explicitly and cannot get that meaning by forgetting it.
const Signature kSetIfSig{"VeZadad.set_setting_if()", kKeyExpectedValue, 3};
const Signature kDeleteSettingSig{"VeZadad.delete_setting()", kKey, 1};
const Signature kListSettingsSig{"VeZadad.list_settings()", {}, 0};
const Signature kMinSig{"VeZadad.min_contract()", {}, 0};
const Signature kSetMinSig{"VeZadad.set_min_contract()", kLevel, 1};
const Signature kMigrateSig{"VeZadad.migrate()", {}, 0};
const Signature kIsMigratedSig{"VeZadad.is_migrated()", {}, 0};

using Method = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* get_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kGetSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string key;
    // Keys go through extract_name, not plain extract, in each method that takes one, so the same
    // naming rule applies to reads, writes and deletes. A null return relies on the extraction
    // having set the Python exception.
    if (!extract_name(a, 0, key)) return nullptr;
    auto value = with_store(q, [&](const Storage& s) { return s.get_setting(key); });
    if (!value) return raise_core_error(value.error());
    // A key with no value is a normal answer and becomes None; only a failed storage call raises.
    return py_optional(*value, [](const std::string& v) { return py_str(v); });
  });
}

PyObject* set_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kSetSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string key;
    std::string value;
    // The short circuit matters: once the key is refused, the value is not converted while an
    // exception is already pending. The value is taken with plain extract because it is free text,
    // not a name.
    if (!extract_name(a, 0, key) || !a.extract(1, value)) return nullptr;
    // This write takes no account of the current value, so a caller that first read the setting
    // can overwrite somebody else's edit; set_setting_if is the method for that pattern.
    auto done = with_store(q, [&](const Storage& s) { return s.set_setting(key, value); });
    if (!done) return raise_core_error(done.error());
    return py_none();
  });
}

// The compare and the write are one atomic step of the store; a False goes
// back unchanged for the caller to re-read and retry.
PyObject* set_setting_if(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kSetIfSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string key;
    // None becomes an empty optional, which is distinct from an empty string: the first asks for
    // an unset key, the second for a key holding empty text.
    std::optional<std::string> expected;
    std::string value;
    if (!extract_name(a, 0, key) || !a.extract(1, expected) || !a.extract(2, value)) return nullptr;
    auto done = with_store(q, [&](const Storage& s) { return s.set_setting_if(key, expected, value); });
    if (!done) return raise_core_error(done.error());
    // Losing the race is a result, not an error. If two callers both read "a" and the first stores
    // "b", the second, still expecting "a", gets False and the setting stays "b".
    return py_bool(*done);
  });
}

PyObject* delete_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kDeleteSettingSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    std::string key;
    if (!extract_name(a, 0, key)) return nullptr;
    auto done = with_store(q, [&](const Storage& s) { return s.delete_setting(key); });
    if (!done) return raise_core_error(done.error());
    // Deleting a key that does not exist is not an error; it returns False, so repeating a delete
    // does no harm.
    return py_bool(*done);
  });
}

PyObject* list_settings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kListSettingsSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    auto all = with_store(q, [](const Storage& s) { return s.list_settings(); });
    if (!all) return raise_core_error(all.error());
    // The Python dict is built after with_store has returned, from a map already held in memory,
    // so the storage callback touches no Python objects.
    return build_py_dict_from_string_map(*all);
  });
}

PyObject* min_contract_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kMinSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // This calls the core function of the same name; the suffix on the Python entry point keeps
    // the two apart.
    auto level = with_store(q, [](const Storage& s) { return min_contract(s); });
    if (!level) return raise_core_error(level.error());
    return py_uint(*level);
  });
}

// A refused level and a failed write alike are the caller's ValueError.
PyObject* set_min_contract_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kSetMinSig, args, nargs, kwnames, [](Queue& q, BoundArgs& a) -> PyObject* {
    // The level is unsigned 32-bit, and an argument that does not convert to that ends here,
    // before the floor is read or written.
    uint32_t level = 0;
    if (!a.extract(0, level)) return nullptr;
    auto done = with_store(q, [&](const Storage& s) { return set_min_contract(s, level); });
    // Only the message text survives, unlike the other methods, which hand the whole error to
    // raise_core_error. A caller therefore cannot tell a refused level from a storage failure by
    // exception type.
    if (!done) return raise_value_error(done.error().message());
    return py_none();
  });
}

// The workflow tables migrate with the job store's; once they exist the
// queue's workflow store is opened into its cell, as a first workflow call
// would (a store that keeps no workflows leaves the cell empty).
PyObject* migrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kMigrateSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // Migration has to come first, because the workflow store opened below relies on tables that
    // this call may create. If it fails, the method returns with the cell untouched.
    auto report = with_store(q, [](const Storage& s) { return s.migrate(); });
    if (!report) return raise_core_error(report.error());
    // A cell that is already filled is left alone, so calling migrate again does not open a second
    // workflow store.
    if (!q.workflows->get()) {
      auto opened = with_store(q, [&](const Storage& s) { return s.workflow_store(q.config.ns); });
      // A failed open is not raised: the schema changes have already been made, and the caller
      // still needs the report of what ran. The cell simply stays unfilled by this call.
      if (opened) q.workflows->offer(std::move(*opened));
    }
    const auto str = [](const std::string& name) { return py_str(name); };
    // These keys are what Python callers look up and are listed in the docstring below, so a
    // renamed or added key has to change in both places. Both name lists share the one string
    // converter.
    return ordered_dict({{"applied", py_list(report->applied, str)},
                         {"workflow_applied", py_list(report->workflow_applied, str)},
                         {"archived_jobs", py_uint(report->archived_jobs)},
                         {"schemaless", py_bool(report->schemaless)}});
  });
}

PyObject* is_migrated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kIsMigratedSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    // Unlike migrate, this only asks the question: it neither applies changes nor opens the
    // workflow store, so it can be called before deciding whether to migrate.
    auto migrated = with_store(q, [](const Storage& s) { return s.is_migrated(); });
    if (!migrated) return raise_core_error(migrated.error());
    return py_bool(*migrated);
  });
}

MethodGroup settings_group() {
  MethodGroup g;
  // The offset sets this group's place among the class's groups: after the enqueue group, which
  // uses the bare base value, and before the retention group at 43.
  g.order = kCoreAdministrationGroup + 41;
  g.methods = {
      fastcall_method("get_setting", get_setting,
                      "get_setting($self, key)\n--\n\n"
                      "Get a single dashboard setting value, or ``None`` if unset."),
      fastcall_method("set_setting", set_setting,
                      "set_setting($self, key, value)\n--\n\n"
                      "Set a dashboard setting (insert or update)."),
      fastcall_method("set_setting_if", set_setting_if,
                      "set_setting_if($self, key, expected, value)\n--\n\n"
                      "Set a dashboard setting only if it still holds ``expected``, where\n"
                      "``None`` means the key must be unset. Returns ``False`` when another\n"
                      "writer got there first, so a read-modify-write caller can re-read and\n"
                      "retry instead of overwriting the edit it never saw."),
      fastcall_method("delete_setting", delete_setting,
                      "delete_setting($self, key)\n--\n\n"
                      "Delete a dashboard setting. Returns ``True`` if the key existed."),
      fastcall_method("list_settings", list_settings,
                      "list_settings($self)\n--\n\n"
                      "Return all dashboard settings as a ``{key: value}`` dict."),
      fastcall_method("min_contract", min_contract_method,
                      "min_contract($self)\n--\n\n"
                      "The lowest contract level a process may speak and still open this\n"
                      "storage. See ``BINDING_CONTRACT.md``."),
      fastcall_method("set_min_contract", set_min_contract_method,
                      "set_min_contract($self, level)\n--\n\n"
                      "Raise or lower that floor. Rejects a level this build does not itself\n"
                      "speak, which would lock the caller out of its own storage."),
      fastcall_method("migrate", migrate,
                      "migrate($self)\n--\n\n"
                      "Apply any pending schema changes and report what ran, as a dict:\n"
                      "``applied``, ``workflow_applied``, ``archived_jobs``, ``schemaless``.\n"
                      "Idempotent \xe2\x80\x94 a current database reports empty lists."),
      fastcall_method("is_migrated", is_migrated,
                      "is_migrated($self)\n--\n\n"
                      "Whether the core schema has been applied. A catalog read, never DDL, so\n"
                      "a queue that gates its own migrations can still tell an empty database\n"
                      "apart from one another process already migrated."),
  };
  return g;
}

// Registration happens in this object's constructor, during static initialization, so the tables
// it reads must not depend on later setup.
const GroupRegistrar kSettingsGroup(vezadad_class(), settings_group());

}  // namespace
}  // namespace tarvon::py
