// What names one process exactly: a process id alone does not, since the
// kernel hands a freed pid to the next process, a machine that booted
// again counts from the start, and each pid namespace (a container) has
// pids of its own.
//
// An identity is one text, "<boot id>:<pid namespace>:<start time>": the
// boot (/proc/sys/kernel/random/boot_id), the inode of the pid namespace
// the pid counts in (/proc/self/ns/pid), and the process's start after
// boot in clock ticks (/proc/<pid>/stat, field 22). Two processes of one
// boot and namespace never share a pid and a start time. Its scope (the
// boot and the namespace) tells where a recorded pid means something: only
// a process of the same scope can look that pid up.
//
// None where the system cannot tell (not Linux, /proc unreadable, or a
// /proc mounted for another pid namespace than the caller's): a process
// with no identity is never judged by its pid alone.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// This process's identity, read once per process (a forked child reads
// its own).
std::optional<std::string> this_process_identity();

// The identity of the process `pid` names in this process's pid namespace
// now, in this process's scope; none when no such process runs (one that
// ended and was not waited for yet included) or it cannot be read.
std::optional<std::string> process_identity(int32_t pid);

// The boot and pid namespace of `identity`: everything before its last
// ':' (empty for a text that has none).
std::string_view identity_scope(std::string_view identity);

}  // namespace tarvon
