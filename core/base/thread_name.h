// Names the calling thread for ps, top -H and /proc/<pid>/task/<tid>/comm.
//
// Linux keeps at most 15 bytes of a thread's name and refuses a longer one
// outright (pthread_setname_np fails with ERANGE and the thread keeps the
// name it inherited from the thread that started it), so the name is cut to
// its first 15 bytes first: "tarvon-prefork-watchdog" shows as
// "tarvon-prefork-". Every service thread names itself through this, as the
// first thing it does. A failure is ignored: a name only helps an operator.
//
// Thread-safe: it touches only the calling thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvon {

// The most bytes of a thread name the kernel keeps (TASK_COMM_LEN - 1).
inline constexpr std::size_t kThreadNameMax = 15;

void name_this_thread(std::string_view name);

}  // namespace tarvon
