/*
 * Builds step keys from a step name and either a caller's key or an occurrence number, and refuses
 * parts that break the rules. Both derive functions run validate_step_name first and pass its
 * error on, so a returned key always starts with a valid name. Checks stop at the first fault, so
 * their order decides which message a caller sees. Names and keys go into messages through
 * display_step_name, which cuts long ones.
 */
#include "core/step/step_key.h"

namespace tarvon {
namespace {

// UTF-8 bytes of the form 10xxxxxx continue a character. 0xA9 & 0xC0 is 0x80, so it continues one,
// while 0xC3 & 0xC0 is 0xC0, so it starts one.
bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

CoreError separator_in_name(std::string_view name, std::string_view separator) {
  return CoreError::config("step name '" + display_step_name(name) + "' contains '" + std::string(separator) +
                           "', which separates a name from its key");
}

}  // namespace

std::string display_step_name(std::string_view text) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation_byte(static_cast<unsigned char>(text[i]))) continue;
    // The cut is made only when a 25th character begins, at its first byte, so no multi-byte
    // character is split and a text of exactly 24 characters comes back whole. Thirty two-byte
    // characters are cut at byte 48. The bytes added are the UTF-8 ellipsis.
    if (chars == kStepDisplayChars) return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
    ++chars;
  }
  return std::string(text);
}

Result<void> validate_step_name(std::string_view name) {
  if (name.empty()) return fail(CoreError::config("a step name must not be empty"));
  // Counts bytes, not characters: 64 two-byte characters already fill the 128.
  if (name.size() > kMaxStepNameBytes) {
    return fail(CoreError::config("step name '" + display_step_name(name) + "' is " + std::to_string(name.size()) +
                                  " bytes, over the " + std::to_string(kMaxStepNameBytes) + " byte limit"));
  }
  // "#" is reported first whatever the order, so a name holding both
  // separators always gets the same message.
  if (name.find('#') != std::string_view::npos) return fail(separator_in_name(name, "#"));
  if (name.find(':') != std::string_view::npos) return fail(separator_in_name(name, ":"));
  // A journal read back through a C string would see another name.
  if (const size_t at = name.find('\0'); at != std::string_view::npos) {
    // Shows only the part before the NUL and writes the NUL as the visible text \x00, so the
    // message itself holds none.
    return fail(CoreError::config("step name '" + display_step_name(name.substr(0, at)) +
                                  "\\x00...' holds a NUL character at byte " + std::to_string(at)));
  }
  return {};
}

Result<std::string> derive_keyed_step_key(std::string_view name, std::string_view key) {
  if (auto valid = validate_step_name(name); !valid) return fail(std::move(valid.error()));
  if (key.empty()) {
    return fail(CoreError::config("step '" + display_step_name(name) +
                                  "' was given an empty key; omit the key to number it by occurrence"));
  }
  if (key.size() > kMaxStepKeyBytes) {
    return fail(CoreError::config("key '" + display_step_name(key) + "' of step '" + display_step_name(name) +
                                  "' is " + std::to_string(key.size()) + " bytes, over the " +
                                  std::to_string(kMaxStepKeyBytes) + " byte limit"));
  }
  // The key is part of the step key, which the stores keep as text.
  if (const size_t at = key.find('\0'); at != std::string_view::npos) {
    return fail(CoreError::config("key '" + display_step_name(key.substr(0, at)) + "\\x00...' of step '" +
                                  display_step_name(name) + "' holds a NUL character at byte " +
                                  std::to_string(at)));
  }
  // The key may hold separators because the name cannot: the first ":" or "#" always ends the
  // name, so "step:x:y" can only be the name "step" with the key "x:y".
  std::string out(name);
  out += ':';
  out += key;
  return out;
}

Result<std::string> derive_numbered_step_key(std::string_view name, uint32_t occurrence) {
  if (auto valid = validate_step_name(name); !valid) return fail(std::move(valid.error()));
  return std::string(name) + "#" + std::to_string(occurrence);
}

}  // namespace tarvon
