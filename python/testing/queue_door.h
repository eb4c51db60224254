// The frame of a test-module entry point that works on a VeZadad's native
// queue: `queue` must be a VeZadad (TypeError otherwise), a shared borrow of
// it is held while body(Queue&) runs, and a C++ exception becomes the fault
// exception, as in the methods of the class itself. The body converts its own
// arguments after the borrow is taken, as a method body does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/py/cell.h"
#include "python/py/errors.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {

template <typename Body>
PyObject* queue_door(PyObject* queue, Body&& body) {
  return guarded([&]() -> PyObject* {
    Cell<Queue>* cell = downcast<Queue>(vezadad_class(), queue);
    if (cell == nullptr) return nullptr;
    SharedBorrow borrow(cell->borrow);
    if (!borrow.ok()) return nullptr;
    return body(cell->value());
  });
}

}  // namespace tarvon::py
