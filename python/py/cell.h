// Cell<T>: the Python object of a class that holds one native value of type T
// and an atomic borrow counter.
//
// The counter is 0 when the value is free, a positive count of shared borrows
// in progress, or -1 for one exclusive borrow. Shared and Exclusive take a
// borrow for their scope and fail with the binding layer's borrow error
// (RuntimeError "Already mutably borrowed" / "Already borrowed") instead of
// waiting.
//
//   PyObject* obj = new_object(pyjob_class(), std::move(view));   // or null
//   Cell<T>* cell = downcast<T>(task_config_class(), arg);        // or null
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <new>
#include <utility>

#include "python/py/class_def.h"
#include "python/py/errors.h"

namespace tarvon::py {

template <typename T>
struct Cell {
  PyObject_HEAD
  std::atomic<long> borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }

  static Cell* of(PyObject* o) { return reinterpret_cast<Cell*>(o); }

  // Places `v` into a freshly allocated object.
  void init(T&& v) {
    new (storage) T(std::move(v));
    borrow.store(0);
  }

  // The type's dealloc slot.
  static void dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    of(o)->value().~T();
    type->tp_free(o);
    Py_DECREF(type);
  }
};

// The size and dealloc slot of a class holding a T.
template <typename T>
constexpr int cell_size() {
  return static_cast<int>(sizeof(Cell<T>));
}

// A new Python object of `cls` owning `value`; null with the allocation's
// error set (the value is dropped then).
template <typename T>
PyObject* new_object(ClassDef& cls, T value) {
  PyTypeObject* type = cls.type();
  if (type == nullptr) return nullptr;
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  Cell<T>::of(o)->init(std::move(value));
  return o;
}

// Builds the object inside a class's tp_new: `type` may be the class itself.
template <typename T>
PyObject* new_object_of_type(PyTypeObject* type, T value) {
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) return nullptr;
  Cell<T>::of(o)->init(std::move(value));
  return o;
}

// `o` as a Cell of `cls`, or null with TypeError "'{type}' object cannot be
// converted to '{class}'".
template <typename T>
Cell<T>* downcast(ClassDef& cls, PyObject* o) {
  PyTypeObject* type = cls.type();
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(o, type)) {
    raise_cannot_convert(o, cls.name());
    return nullptr;
  }
  return Cell<T>::of(o);
}

// A shared borrow: fails only while an exclusive one is held.
class SharedBorrow {
 public:
  explicit SharedBorrow(std::atomic<long>& counter) : counter_(counter) {
    long seen = counter_.load();
    while (seen >= 0) {
      if (counter_.compare_exchange_weak(seen, seen + 1)) {
        ok_ = true;
        return;
      }
    }
    raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    if (ok_) counter_.fetch_sub(1);
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  // False (with the borrow error set) when the borrow was refused.
  bool ok() const { return ok_; }

 private:
  std::atomic<long>& counter_;
  bool ok_ = false;
};

// An exclusive borrow: fails while any other borrow is held.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(std::atomic<long>& counter) : counter_(counter) {
    long expected = 0;
    ok_ = counter_.compare_exchange_strong(expected, -1);
    if (!ok_) raise(PyExc_RuntimeError, "Already borrowed");
  }
  ~ExclusiveBorrow() {
    if (ok_) counter_.store(0);
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  bool ok() const { return ok_; }

 private:
  std::atomic<long>& counter_;
  bool ok_ = false;
};

}  // namespace tarvon::py
