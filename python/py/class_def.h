// ClassDef: one Python class of the module, built into a type object on first
// use and kept for the life of the process.
//
// Source files contribute method groups at load time; the registration only
// records the group (nothing touches Python then):
//
//   static const GroupRegistrar kGroup(vezadad_class(), {/*order*/ 1, methods, getset, slots});
//
// When the type object is first needed (its addition to the module, or the
// first native object of the class) it is built once: base `object`, the
// groups in ascending `order` (a class's own accessors use order 0), their
// slots (`__new__`, `__repr__`, ...), the docstring, the name and the declared
// module. Every class derives from `object`, has no instance dictionary and
// no weak-reference slot, cannot be subclassed, and without a `__new__` slot
// cannot be instantiated from Python. A class with no declared module reads
// "builtins" as its `__module__`.
//
// Thread-safety: register only during static initialisation; type() needs the
// interpreter lock and publishes one type object even if two threads race.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>
#include <vector>

namespace tarvon::py {

struct MethodGroup {
  int order = 0;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> slots;
};

// A METH_FASTCALL | METH_KEYWORDS method, the convention every method of the
// module uses.
using FastcallMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The method table row of such a method; `doc` starts with the text signature.
inline PyMethodDef fastcall_method(const char* name, FastcallMethod fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

class ClassDef {
 public:
  // `doc` starts with the constructor's text signature when the class has
  // one; `module` is null for a class shown as living in "builtins".
  ClassDef(const char* name, const char* doc, const char* module, int basicsize, destructor dealloc);
  ClassDef(const ClassDef&) = delete;
  ClassDef& operator=(const ClassDef&) = delete;

  void add_group(MethodGroup group);

  // The type object (a borrowed reference), built on first call; null with
  // RuntimeError "An error occurred while initializing class {name}" set
  // when it cannot be built.
  PyTypeObject* type();

  const char* name() const { return name_; }

 private:
  void assemble();
  PyTypeObject* build();

  const char* name_;
  const char* doc_;
  const char* module_;
  int basicsize_;
  destructor dealloc_;
  std::vector<MethodGroup> groups_;
  std::once_flag assembled_;
  // Null-terminated tables handed to the interpreter; they live as long as
  // the type object, i.e. for the process.
  std::vector<PyMethodDef> methods_;
  std::vector<PyGetSetDef> getset_;
  std::vector<PyType_Slot> slots_;
  PyTypeObject* type_ = nullptr;
};

struct GroupRegistrar {
  GroupRegistrar(ClassDef& cls, MethodGroup group) { cls.add_group(std::move(group)); }
};

}  // namespace tarvon::py
