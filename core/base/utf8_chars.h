// Character-level views of UTF-8 text for the rules that judge texts by
// their characters (blank names, subject tokens): decoding one character,
// and the Unicode White_Space and control classes. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tarvon {

// The code point at s[i] (i < s.size()) and its length in bytes; a byte
// that starts no well-formed sequence stands for itself, length 1, so every
// text can be walked to its end.
std::pair<uint32_t, size_t> decode_char(std::string_view s, size_t i);

// Well-formed UTF-8 as a whole: no stray or missing continuation byte, no
// overlong form, no surrogate, nothing above U+10FFFF.
bool is_well_formed_utf8(std::string_view s);

// Unicode White_Space.
bool is_white_space(uint32_t cp);

// C0 and C1 controls and DEL: 0 to 31 and 127 to 159.
bool is_control(uint32_t cp);

// `s` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

// Empty once white space is removed at both ends.
inline bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

// `text` equals `lower` (a lower-case word) once the ASCII capitals in
// `text` are lowered; every other byte must match as it is.
bool equals_ascii_lowercase(std::string_view text, std::string_view lower);

}  // namespace tarvon
