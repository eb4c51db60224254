/*
 * Turns an attempt identity into a Python tuple and back, checking the shape on the way in.
 */
#include "python/executor/attempt_token.h"

#include <cstdint>
#include <string>

#include "core/scheduler/lease.h"
#include "python/py/convert.h"
#include "python/py/errors.h"

namespace tarvon::py {

PyObject* attempt_token(const AttemptIdentity& attempt) {
  PyObject* epoch = attempt.epoch ? py_int(*attempt.epoch) : Py_NewRef(Py_None);
  if (epoch == nullptr) return nullptr;
  // "N" gives each new reference to the tuple, so none is released here; a null among them makes
  // the build fail.
  return Py_BuildValue("(NNN)", py_str(attempt.owner), epoch, py_int(attempt.attempt));
}

bool read_attempt_token(PyObject* token, std::optional<AttemptIdentity>& out) {
  out.reset();
  if (token == nullptr || token == Py_None) return true;
  if (!PyTuple_Check(token) || PyTuple_GET_SIZE(token) != 3) {
    raise(PyExc_TypeError, "argument 'attempt': expected the attempt token submit_job was given (a 3-tuple), got '" +
                               std::string(Py_TYPE(token)->tp_name) + "'");
    return false;
  }
  // Filled apart from `out`, which stays empty if any element fails to convert.
  AttemptIdentity a;
  std::optional<int64_t> epoch;
  if (!extract_arg(PyTuple_GET_ITEM(token, 0), "attempt", a.owner) ||
      !extract_arg(PyTuple_GET_ITEM(token, 1), "attempt", epoch) ||
      !extract_arg(PyTuple_GET_ITEM(token, 2), "attempt", a.attempt)) {
    return false;
  }
  a.epoch = epoch;
  // The lease text is not in the token; it is derived again from the epoch.
  if (epoch) a.lease = lease_text(*epoch);
  out = std::move(a);
  return true;
}

}  // namespace tarvon::py
