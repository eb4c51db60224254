// Step keys: how one durable step of a job is named.
//
// A step key is the step's name followed either by ":" and a caller's key
// (the keyed form, "charge:order-17") or by "#" and the number of earlier
// numbered steps of that name in the attempt (the numbered form, "fetch#0").
// A name holds neither separator, so the two forms never collide. Every
// refusal is CoreError::Config; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

inline constexpr size_t kMaxStepNameBytes = 128;
inline constexpr size_t kMaxStepKeyBytes = 256;
inline constexpr size_t kStepDisplayChars = 24;

// Non-empty, at most 128 bytes, no "#", no ":" and no NUL.
Result<void> validate_step_name(std::string_view name);
// name + ":" + key; the key may hold any character but NUL and must be
// non-empty and at most 256 bytes.
Result<std::string> derive_keyed_step_key(std::string_view name, std::string_view key);
// name + "#" + occurrence, after validate_step_name.
Result<std::string> derive_numbered_step_key(std::string_view name, uint32_t occurrence);
// The short form for messages: the first 24 characters (code points) and
// "…" when the text is longer, else the whole text.
std::string display_step_name(std::string_view text);

}  // namespace tarvon
