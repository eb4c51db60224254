#include "core/storage/contract.h"

#include <string>

#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/storage/storage.h"

namespace tarvon {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the UTF-8 sequence `s` (exactly one sequence), or nullopt.
std::optional<uint32_t> decode_one(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len != s.size()) return std::nullopt;
  if (len == 1) return b0;
  uint32_t cp = b0 & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// Length of the UTF-8 sequence starting `s`, 0 when `s` does not start one.
size_t leading_length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  return len <= s.size() ? len : 0;
}

// Length of the UTF-8 sequence ending `s`, 0 when none ends it.
size_t trailing_length(std::string_view s) {
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto b = static_cast<unsigned char>(s[s.size() - len]);
    if ((b & 0xC0) != 0x80) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const size_t len = leading_length(text);
    auto cp = len ? decode_one(text.substr(0, len)) : std::nullopt;
    if (!cp || !is_white_space(*cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    const size_t len = trailing_length(text);
    auto cp = len ? decode_one(text.substr(text.size() - len)) : std::nullopt;
    if (!cp || !is_white_space(*cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::optional<uint32_t> parse_contract_level(std::string_view stored) {
  std::string_view digits = trim_unicode_whitespace(stored);
  const std::optional<uint64_t> value = parse_unsigned_decimal(digits, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

CoreError unreadable_contract_level(std::string_view key, std::string_view stored) {
  // Quoted and escaped: the stored text may be empty, blank or hold
  // control characters, and the message must show exactly what is there.
  std::string quoted;
  append_json_string(quoted, stored);
  return CoreError::config(std::string(key) + " holds " + quoted + ", which is not a contract level;" +
                           std::string(14, ' ') + "set it to a whole number to repair the floor");
}

Result<void> check_contract_floor(const std::optional<std::string>& stored) {
  if (!stored) return {};
  auto level = parse_contract_level(*stored);
  if (!level) return fail(unreadable_contract_level(kContractFloorKey, *stored));
  if (*level > kBuildContractLevel) return fail(CoreError::contract_too_old(*level, kBuildContractLevel));
  return {};
}

Result<uint32_t> min_contract(const Storage& storage) {
  auto stored = storage.get_setting(kContractFloorKey);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return kOldestContractLevel;
  auto level = parse_contract_level(**stored);
  if (!level) return fail(unreadable_contract_level(kContractFloorKey, **stored));
  return *level;
}

Result<void> set_min_contract(const Storage& storage, uint32_t level) {
  if (level > kBuildContractLevel) {
    return fail(CoreError::config("cannot require contract " + std::to_string(level) + ": this build speaks contract " +
                                  std::to_string(kBuildContractLevel) +
                                  ", so the write would lock it out of its own storage"));
  }
  if (level < kOldestContractLevel) {
    return fail(CoreError::config("cannot require contract " + std::to_string(level) + ": " +
                                  std::to_string(kOldestContractLevel) +
                                  " is the oldest level any build speaks, so a lower floor admits nothing extra and "
                                  "only obscures the dial"));
  }
  return storage.set_setting(kContractFloorKey, std::to_string(level));
}

Result<void> check_storage_contract(const Storage& storage) {
  auto stored = storage.get_setting(kContractFloorKey);
  if (!stored) return fail(std::move(stored.error()));
  return check_contract_floor(*stored);
}

}  // namespace tarvon
