// The checks every method of the Python classes applies to its arguments
// before anything reaches the store or a thread starts: one rule per kind of
// value, written once, so that a name means the same thing to every method.
//
// Names (namespace, task, queue, lock, owner, topic, subscription, periodic
// schedule, setting key, worker id, unique key, cursor, ...) hold no NUL,
// are at most kMaxNameBytes bytes, and are not empty where they identify
// something. Numbers that count or measure have a floor.
//
// The `*_fault` functions are pure (no Python) and give the message of the
// first fault; the `check_*` functions raise ValueError with it (false) for
// methods to call with the interpreter lock held. Every message names the
// argument and shows the value, cut to its first bytes with its length when
// it is long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/py/binder.h"

namespace tarvon::py {

// The bound of every name: a name is a key, not a place for data.
inline constexpr std::size_t kMaxNameBytes = 1024;

// Whether the empty text is a meaningful value of a name argument (the
// default scope, "no filter") or refused because the name identifies
// something.
enum class EmptyName { Refused, Allowed };

// The value as messages show it (shown_text, the one rule of the engine's
// messages too): quoted, with control characters escaped; a value over 64
// bytes is cut there and followed by "... (N bytes)".
std::string shown(std::string_view value);

// A text over `max` bytes: "{arg} is too long: {shown value}, at most {max} bytes".
std::optional<std::string> length_fault(std::string_view value, std::size_t max, std::string_view arg);
bool check_length(std::string_view value, std::size_t max, std::string_view arg);
std::optional<std::string> name_fault(std::string_view value, std::string_view arg,
                                      EmptyName empty = EmptyName::Refused);
// Metadata that readers cannot parse as a JSON object: "{arg} must be a JSON object".
std::optional<std::string> json_object_fault(std::string_view text, std::string_view arg);
// An id the stores hand out (36 characters, lower-case hex in 8-4-4-4-12
// groups): a cursor compares ids as text, so anything else would move it
// past messages not yet written.
std::optional<std::string> id_fault(std::string_view value, std::string_view arg);
// "{arg} must be at least {min}, got {value}".
std::optional<std::string> min_fault(int64_t value, int64_t min, std::string_view arg);

// Raise ValueError with the fault and return false; true when the value passes.
bool check_name(std::string_view value, std::string_view arg, EmptyName empty = EmptyName::Refused);
bool check_optional_name(const std::optional<std::string>& value, std::string_view arg,
                EmptyName empty = EmptyName::Refused);
bool check_names(const std::vector<std::string>& values, std::string_view arg,
                 EmptyName empty = EmptyName::Refused);
// ValueError with payload_fault (core/storage/capabilities.h) when `bytes`
// are over `bound`, the store's.
bool check_payload(std::string_view bytes, uint64_t bound, std::string_view arg);
bool check_id(std::string_view value, std::string_view arg);
bool check_min(int64_t value, int64_t min, std::string_view arg);
template <typename Int>
bool check_min(const std::optional<Int>& value, int64_t min, std::string_view arg) {
  return !value || check_min(static_cast<int64_t>(*value), min, arg);
}

// Every text among the bound arguments (a str, or a str in a list, a tuple
// or a dict, keys included) holds no NUL: false with ValueError "{arg} must
// not contain a NUL character: {value}" ("{arg}[2]", "{arg}['key']" for an
// item) for the first that does. The method frame of a class whose methods
// hand their texts to a store runs it before the method does
// (method_frame.h): PostgreSQL keeps no NUL in a text, SQLite and Redis
// would, so the rule is the one way every store answers alike.
bool check_texts_hold_no_nul(const BoundArgs& a);

// extract() of slot i followed by check_name under the parameter's own name.
bool extract_name(const BoundArgs& a, std::size_t i, std::string& out, EmptyName empty = EmptyName::Refused);
bool extract_name(const BoundArgs& a, std::size_t i, std::optional<std::string>& out,
                  EmptyName empty = EmptyName::Refused);

}  // namespace tarvon::py
