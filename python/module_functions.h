// The module-level functions and constants of tarvon._tarvon.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvon::py {

// The executor protocol version and its capability names.
inline constexpr long kWorkerProtocolVersion = 1;
inline constexpr const char* kCapSteps = "steps";
inline constexpr const char* kCapLease = "lease";

// `_init_native_logging()` and `reserved_setting_prefixes()`.
PyMethodDef* init_native_logging_def();
PyMethodDef* reserved_setting_prefixes_def();

}  // namespace tarvon::py
