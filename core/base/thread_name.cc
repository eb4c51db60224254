/*
 * Copies the cut name into a std::string because pthread_setname_np needs a terminating NUL.
 */
#include "core/base/thread_name.h"

#include <pthread.h>

#include <string>

namespace tarvon {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kThreadNameMax));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace tarvon
