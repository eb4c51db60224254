/*
 * Puts a Permit inside a Python object so that Python code can give the slot back early.
 * new_job_permit_object() moves the permit in, and release() moves it out under an exclusive
 * borrow and gives it back. An object freed without that call leaves the permit to the cell's
 * dealloc.
 */
#include "python/py_job_permit.h"

#include <utility>

#include "python/log_bridge.h"
#include "python/py/binder.h"
#include "python/py/cell.h"
#include "python/py/class_def.h"

namespace tarvon::py {
namespace {

using PermitCell = Cell<Permit>;

const Signature kReleaseSig{"PyJobPermit.release()", {}, 0};

PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py_call([&]() -> PyObject* {
    BoundArgs bound(kReleaseSig);
    if (!bound.bind(args, nargs, kwnames)) return nullptr;
    PermitCell* cell = PermitCell::of(self);
    ExclusiveBorrow borrow(cell->borrow);
    if (!borrow.ok()) return nullptr;
    // Taken out first, so the slot goes back exactly once.
    Permit taken = std::move(cell->value());
    // The cell now holds a moved-from Permit, so a second release() or the later dealloc finds no
    // slot to give back.
    taken.release();
    Py_RETURN_NONE;
  });
}

MethodGroup permit_group() {
  MethodGroup g;
  g.order = 0;
  g.methods = {
      fastcall_method("release", release,
                      "release($self)\n--\n\n"
                      "Give the slot back now rather than waiting for the frame to be collected.\n\n"
                      "Idempotent; dropping the handle does the same thing."),
  };
  return g;
}

const GroupRegistrar kPermitGroup(job_permit_class(), permit_group());

}  // namespace

ClassDef& job_permit_class() {
  // Made on the first call because kPermitGroup asks for it during static initialisation, and
  // never deleted.
  static ClassDef* cls = new ClassDef("PyJobPermit", "One coroutine-job slot of a worker's async dispatch.", nullptr,
                                      cell_size<Permit>(), PermitCell::dealloc);
  return *cls;
}

PyObject* new_job_permit_object(Permit permit) { return new_object(job_permit_class(), std::move(permit)); }

}  // namespace tarvon::py
