/*
 * Exposes TaskConfig to Python as a constructor and a set of read-write attributes, all driven by
 * one table. Entry i of kAccess holds the read, write and move functions for the field named by
 * kNames[i], and that same index is the constructor position and the closure of the attribute's
 * getter and setter. The constructor fills a fresh TaskConfig and moves it into a new object.
 * Getters take a shared borrow of the cell and setters an exclusive one.
 */
#include "python/py_task_config.h"

#include <cstddef>
#include <string>
#include <utility>

#include "python/log_bridge.h"
#include "python/py/binder.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"

namespace tarvon::py {
namespace {

using ConfigCell = Cell<TaskConfig>;

// One attribute: its field and the Python value it reads as. Each attribute
// is also the constructor parameter of the same name and position.
template <auto Field>
struct Attr;

// Attr takes just a member pointer; this specialisation deduces the field type T from it, so a
// table entry never has to spell the type out.
template <typename T, T TaskConfig::*Field>
struct Attr<Field> {
  // Defined further down, after the value_to_python overloads. For plain types such as int32_t a
  // template finds only overloads declared before its definition.
  static PyObject* to_python(const TaskConfig& c);
  static bool assign(PyObject* value, const char* name, TaskConfig& c) { return extract_arg(value, name, c.*Field); }
  static void move_field(TaskConfig& from, TaskConfig& to) { to.*Field = std::move(from.*Field); }
};

PyObject* value_to_python(const std::string& v) { return py_str(v); }
PyObject* value_to_python(int32_t v) { return py_int(v); }
PyObject* value_to_python(int64_t v) { return py_int(v); }
PyObject* value_to_python(double v) { return py_float(v); }
PyObject* value_to_python(const std::vector<double>& v) {
  return py_list(v, [](double x) { return py_float(x); });
}
// Has to follow the plain overloads, since the inner call picks one of them for T: an
// optional<vector<double>> goes through the vector version and becomes a list.
template <typename T>
PyObject* value_to_python(const std::optional<T>& v) {
  return py_optional(v, [](const T& x) { return value_to_python(x); });
}

template <typename T, T TaskConfig::*Field>
PyObject* Attr<Field>::to_python(const TaskConfig& c) {
  return value_to_python(c.*Field);
}

// The order is part of the Python interface, because it fixes the positional constructor
// parameters. A new field needs an entry at the same index in kAccess.
constexpr const char* kNames[] = {
    "name",
    "max_retries",
    "retry_backoff",
    "timeout",
    "priority",
    "rate_limit",
    "queue",
    "circuit_breaker_threshold",
    "circuit_breaker_window",
    "circuit_breaker_cooldown",
    "retry_delays",
    "max_retry_delay",
    "max_concurrent",
    "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate",
    "max_in_flight_per_task",
    "retry_budget",
    "on_excess",
};

// Field accessors in attribute order; index i belongs to kNames[i].
struct Access {
  PyObject* (*read)(const TaskConfig&);
  bool (*write)(PyObject*, const char*, TaskConfig&);
  void (*move_field)(TaskConfig& from, TaskConfig& to);
};

template <auto Field>
constexpr Access access() {
  return {Attr<Field>::to_python, Attr<Field>::assign, Attr<Field>::move_field};
}

constexpr Access kAccess[] = {
    access<&TaskConfig::name>(),
    access<&TaskConfig::max_retries>(),
    access<&TaskConfig::retry_backoff>(),
    access<&TaskConfig::timeout>(),
    access<&TaskConfig::priority>(),
    access<&TaskConfig::rate_limit>(),
    access<&TaskConfig::queue>(),
    access<&TaskConfig::circuit_breaker_threshold>(),
    access<&TaskConfig::circuit_breaker_window>(),
    access<&TaskConfig::circuit_breaker_cooldown>(),
    access<&TaskConfig::retry_delays>(),
    access<&TaskConfig::max_retry_delay>(),
    access<&TaskConfig::max_concurrent>(),
    access<&TaskConfig::circuit_breaker_half_open_probes>(),
    access<&TaskConfig::circuit_breaker_half_open_success_rate>(),
    access<&TaskConfig::max_in_flight_per_task>(),
    access<&TaskConfig::retry_budget>(),
    access<&TaskConfig::on_excess>(),
};
// Compares lengths only. Two swapped entries would still compile and tie a name to another field,
// so the order has to be kept by hand.
static_assert(std::size(kAccess) == std::size(kNames));

// The 1 makes name the only required parameter.
const Signature kNewSignature{"PyTaskConfig.__new__()", kNames, 1};

PyObject* task_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_call([&]() -> PyObject* {
    BoundArgs bound(kNewSignature);
    if (!bound.bind(args, kwargs)) return nullptr;
    TaskConfig config;
    for (std::size_t i = 0; i < std::size(kAccess); ++i) {
      // A null slot is a parameter that was not given, and its field keeps the default from
      // TaskConfig. With PyTaskConfig("a", timeout=5), slots 0 and 3 are written and max_retries
      // stays 3.
      if (bound[i] != nullptr && !kAccess[i].write(bound[i], kNames[i], config)) return nullptr;
    }
    return new_object_of_type(type, std::move(config));
  });
}

PyObject* get_attr(PyObject* self, void* closure) {
  // The closure is the table index itself, stored as a pointer value by task_config_group(), and
  // is never dereferenced.
  const auto i = reinterpret_cast<std::size_t>(closure);
  // No type check is needed here: Python's getset descriptors verify the type of self before they
  // call the getter or setter.
  ConfigCell* cell = ConfigCell::of(self);
  SharedBorrow borrow(cell->borrow);
  if (!borrow.ok()) return nullptr;
  return kAccess[i].read(cell->value());
}

// Converts first, so a value that does not convert leaves the old one.
int set_attr(PyObject* self, PyObject* value, void* closure) {
  // Python calls a setter with a null value for `del config.attr`.
  if (value == nullptr) {
    raise(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  const auto i = reinterpret_cast<std::size_t>(closure);
  // A scratch configuration of which only field i matters. Converting into it first means the
  // exclusive borrow covers nothing but the final move.
  TaskConfig converted;
  if (!kAccess[i].write(value, kNames[i], converted)) return -1;
  ConfigCell* cell = ConfigCell::of(self);
  ExclusiveBorrow borrow(cell->borrow);
  if (!borrow.ok()) return -1;
  kAccess[i].move_field(converted, cell->value());
  return 0;
}

const char* attr_doc(std::string_view name) {
  if (name == "retry_budget") return "Retry-rate cap, same syntax as `rate_limit` (e.g. \"100/m\").";
  if (name == "on_excess") {
    return "What a saturated rate limit does to this task's jobs: `\"defer\"`\n(the default) or `\"drop\"`.";
  }
  // A null doc is valid in PyGetSetDef and leaves the attribute without a docstring.
  return nullptr;
}

MethodGroup task_config_group() {
  MethodGroup g;
  g.order = 0;
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    // The same two functions serve each attribute, told apart by the closure: timeout gets 3, and
    // name gets 0, which is a null pointer but still a valid index.
    g.getset.push_back(PyGetSetDef{kNames[i], get_attr, set_attr, attr_doc(kNames[i]), reinterpret_cast<void*>(i)});
  }
  g.slots = {{Py_tp_new, reinterpret_cast<void*>(task_config_new)}};
  return g;
}

const GroupRegistrar kTaskConfigGroup(task_config_class(), task_config_group());

}  // namespace

ClassDef& task_config_class() {
  // The signature text repeats the defaults of TaskConfig by hand, so a changed default has to be
  // changed here as well.
  static ClassDef* cls = new ClassDef(
      "PyTaskConfig",
      "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, queue=..., "
      "circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, "
      "retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, "
      "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, "
      "on_excess=None)\n--\n\nTask configuration exposed to Python.",
      nullptr, cell_size<TaskConfig>(), ConfigCell::dealloc);
  return *cls;
}

Cell<TaskConfig>* downcast_task_config(PyObject* o) { return downcast<TaskConfig>(task_config_class(), o); }

}  // namespace tarvon::py
