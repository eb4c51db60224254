// The task registry's fingerprint: a short text naming the set of task names
// a worker serves, recorded in its registry entry. Two workers serving the
// same names have the same fingerprint whatever the order in which the names
// were registered.
//
// The names are sorted by their UTF-8 bytes without duplicates and hashed
// with 64-bit FNV-1a, each name fed as its byte length (8 bytes, big-endian)
// followed by its bytes, so "ab"+"c" and "a"+"bc" differ. The result is 16
// lower-case hexadecimal digits.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <vector>

namespace tarvon::py {

// None when no name is given.
std::optional<std::string> compute_registry_fingerprint(std::vector<std::string> names);

// The fingerprint of a dict's str keys (other keys are skipped); none for
// anything but a dict, or a dict without str keys. Needs the interpreter
// lock; never raises.
std::optional<std::string> fingerprint_task_registry(PyObject* registry);

}  // namespace tarvon::py
