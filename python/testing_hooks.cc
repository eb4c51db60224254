// Entry points for the module's own tests, reached through ctypes (they are
// no attributes of the module). The native engine has no Python-visible way
// yet to produce a log record on demand, so the tests of the log bridge emit
// one here.
#include "core/util/log.h"

extern "C" __attribute__((visibility("default"))) void tarvon_testing_emit_log(int level, const char* target,
                                                                                const char* message) {
  tarvon::log(static_cast<tarvon::LogLevel>(level), target, message);
}
