#include "python/py/class_def.h"

#include <algorithm>
#include <string>

#include "python/py/errors.h"
#include "python/py/ref.h"

namespace tarvon::py {

ClassDef::ClassDef(const char* name, const char* doc, const char* module, int basicsize, destructor dealloc)
    : name_(name), doc_(doc), module_(module), basicsize_(basicsize), dealloc_(dealloc) {}

void ClassDef::add_group(MethodGroup group) { groups_.push_back(std::move(group)); }

void ClassDef::assemble() {
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const MethodGroup& a, const MethodGroup& b) { return a.order < b.order; });
  for (const MethodGroup& g : groups_) {
    methods_.insert(methods_.end(), g.methods.begin(), g.methods.end());
    getset_.insert(getset_.end(), g.getset.begin(), g.getset.end());
    slots_.insert(slots_.end(), g.slots.begin(), g.slots.end());
  }
  methods_.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  slots_.push_back({Py_tp_methods, methods_.data()});
  slots_.push_back({Py_tp_getset, getset_.data()});
  slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc_)});
  slots_.push_back({0, nullptr});
}

PyTypeObject* ClassDef::build() {
  const bool has_new = std::any_of(slots_.begin(), slots_.end(), [](const PyType_Slot& s) { return s.slot == Py_tp_new; });
  // The PyType_Spec name carries the module; a class that declares none lives in
  // "builtins", and is shown by its bare name as the interpreter's own
  // types are (tp_name is reset below).
  std::string qualified_name = std::string(module_ != nullptr ? module_ : "builtins") + "." + name_;
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!has_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec type_def{qualified_name.c_str(), basicsize_, 0, flags, slots_.data()};
  Ref type = Ref::steal(PyType_FromSpec(&type_def));
  if (!type) return nullptr;
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  if (module_ == nullptr) t->tp_name = name_;
  // Like the interpreter's own types: no attribute of the class can be
  // replaced from Python.
  t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
  PyType_Modified(t);
  return reinterpret_cast<PyTypeObject*>(type.release());
}

PyTypeObject* ClassDef::type() {
  if (type_ != nullptr) return type_;
  std::call_once(assembled_, [this] { assemble(); });
  PyTypeObject* built = build();
  if (built == nullptr) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    raise(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + name_);
    if (value != nullptr) {
      PyObject* t2 = nullptr;
      PyObject* v2 = nullptr;
      PyObject* tb2 = nullptr;
      PyErr_Fetch(&t2, &v2, &tb2);
      PyErr_NormalizeException(&t2, &v2, &tb2);
      PyException_SetCause(v2, value);  // steals `value`
      PyErr_Restore(t2, v2, tb2);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nullptr;
  }
  // Building may have let another thread in (it can run the collector); the
  // first published type object wins, the other is dropped.
  if (type_ == nullptr) {
    type_ = built;
  } else {
    Py_DECREF(built);
  }
  return type_;
}

}  // namespace tarvon::py
