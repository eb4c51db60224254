// The test module tarvon._tarvon_testing exports its entry points under C
// names so that the Python tests can reach them through ctypes. The module is
// built only with the CMake option TARVON_TESTING and never ships.
#pragma once

#define TARVON_TESTING_API extern "C" __attribute__((visibility("default")))
