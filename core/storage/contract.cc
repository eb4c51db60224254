/*
 * Reads, writes and compares the one stored setting that decides whether this build may use a
 * storage. Stored text goes through parse_contract_level, and text it rejects becomes the same
 * config error for the check and for the plain read. check_storage_contract fetches the setting
 * and hands it to check_contract_floor, which compares without touching the storage. Nothing is
 * cached here, so a changed floor is seen at the next call.
 */
#include "core/storage/contract.h"

#include <string>

#include "core/base/doc_writer.h"
#include "core/base/text_forms.h"
#include "core/base/utf8_chars.h"
#include "core/storage/storage.h"

namespace tarvon {
std::optional<uint32_t> parse_contract_level(std::string_view stored) {
  std::string_view digits = trim_white_space(stored);
  const std::optional<uint64_t> value = parse_unsigned_decimal(digits, UINT32_MAX);
  if (!value) return std::nullopt;
  // The cast cannot narrow: UINT32_MAX was passed as the bound, so 4294967296 is no level instead
  // of wrapping to 0.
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
  // Only a higher floor refuses: at build level 2 a stored 3 fails, while a stored 1 passes
  // although set_min_contract would not write it.
  if (*level > kBuildContractLevel) return fail(CoreError::contract_too_old(*level, kBuildContractLevel));
  return {};
}

Result<uint32_t> min_contract(const Storage& storage) {
  auto stored = storage.get_setting(kContractFloorKey);
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return kOldestContractLevel;
  auto level = parse_contract_level(**stored);
  if (!level) return fail(unreadable_contract_level(kContractFloorKey, **stored));
  // Not compared with this build: a stored 3 is returned as 3, not as an error.
  return *level;
}

Result<void> set_min_contract(const Storage& storage, uint32_t level) {
  if (level > kBuildContractLevel) {
    return fail(CoreError::config("cannot require contract " + std::to_string(level) + ": this build speaks contract " +
                                  std::to_string(kBuildContractLevel) +
                                  ", so the write would lock it out of its own storage"));
  }
  // With both constants at 2, only 2 can be written: 3 stops at the check above, 1 here.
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
