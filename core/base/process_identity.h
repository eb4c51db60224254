// What names one process exactly: a process id alone does not, since the
// kernel hands a freed pid to the next process, a machine that booted
// again counts from the start, and each pid namespace (a container) has
// pids of its own.
//
// An identity is one text, "<boot id>:<pid namespace>:<time
// namespace>:<start time>": the boot (/proc/sys/kernel/random/boot_id),
// the inode of the pid namespace the pid counts in (/proc/self/ns/pid),
// the inode of the time namespace the start is read in (/proc/self/ns/time,
// "-" on a kernel without them), and the process's start after boot in
// clock ticks (/proc/<pid>/stat, field 22). Two processes of one boot and
// namespace never share a pid and a start time. Its scope (all before the
// start) tells where an identity can be compared: only a process of the
// same scope looks that pid up, and reads its start as the holder read it
// (field 22 is shown shifted by the reader's time namespace, so one
// process reads two starts from inside and outside one).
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

// Whether `pid` names, in this process's scope, a process that has ended
// and was not waited for yet (a zombie: every thread of it ended). False
// where this process has no scope.
bool process_ended(int32_t pid);

// Whether a /proc/<pid>/stat line shows a process that has ended and was
// not waited for yet (what process_ended() reads).
bool stat_line_shows_ended(std::string_view stat);

// The scope of `identity` (the boot and the pid and time namespaces):
// everything before its last ':' (empty for a text that has none).
std::string_view identity_scope(std::string_view identity);

}  // namespace tarvon
