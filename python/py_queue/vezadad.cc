// The VeZadad class: its constructor (checking the arguments, opening and
// checking the store) and its repr.
#include "python/py_queue/vezadad.h"

#include <memory>
#include <string>
#include <utility>

#include "python/log_bridge.h"
#include "python/py/cell.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/open_storage.h"
#include "python/py_queue/queue.h"

namespace tarvon::py {
namespace {

using QueueCell = Cell<Queue>;

// Arguments are converted and checked with the interpreter lock held; the
// store is opened and checked without it. A store that fails its check is
// closed again before the error is raised.
PyObject* vezadad_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py_call([&]() -> PyObject* {
    QueueArgs a;
    if (!bind_queue_args(args, kwargs, a)) return nullptr;
    auto config = check_queue_args(a);
    if (!config) return raise_value_error(config.error());
    auto backend = select_backend(a.backend, a.db_url);
    if (!backend) return raise_value_error(backend.error());
    const QueueArgs defaults;
    const StoreOptions options{.backend = *backend,
                               .db_path = a.db_path,
                               .db_url = a.db_url,
                               .schema = a.schema,
                               .pool_size = a.pool_size,
                               .call_timeout = config->call_timeout,
                               .auto_migrate = a.auto_migrate,
                               .db_path_given = a.db_path != defaults.db_path,
                               .schema_given = a.schema != defaults.schema};
    if (auto fault = store_options_fault(options)) return raise_value_error(*fault);
    auto storage = without_gil([&] { return open_storage(options); });
    if (!storage) return raise(PyExc_RuntimeError, storage.error());
    auto checked = without_gil([&] { return check_storage_on_open(a.auto_migrate, *storage); });
    if (!checked) {
      storage = std::unexpected(std::string());  // closes the refused store first
      return raise_core_error(checked.error());
    }
    return new_object_of_type(type, Queue{std::move(*config), std::move(*storage),
                                          std::make_shared<WorkerRunState>(), std::make_shared<AuditSlot>(),
                                          store_label(options)});
  });
}

// The store in use and the resolved worker count: the SQLite path as given
// (no escaping); a PostgreSQL store's host, port, database and schema, never
// the connection URL.
PyObject* vezadad_repr(PyObject* self) {
  const Queue& q = QueueCell::of(self)->value();
  return py_str("VeZadad(" + q.label.repr_fields + ", workers=" + std::to_string(q.config.workers) + ")");
}

MethodGroup own_group() {
  MethodGroup g;
  g.order = 0;
  g.slots = {{Py_tp_new, reinterpret_cast<void*>(vezadad_new)}, {Py_tp_repr, reinterpret_cast<void*>(vezadad_repr)}};
  return g;
}

const GroupRegistrar kOwnGroup(vezadad_class(), own_group());

}  // namespace

ClassDef& vezadad_class() {
  static ClassDef* cls = new ClassDef("VeZadad", kVeZadadDoc, nullptr, cell_size<Queue>(), QueueCell::dealloc);
  return *cls;
}

}  // namespace tarvon::py
