// The contract floor: the oldest contract level a process may speak and
// still use the storage.
//
// The floor is the setting "contract:min_sdk". Its stored text, stripped of
// white space at both ends, must be an unsigned 32-bit decimal with an
// optional leading "+". This build speaks level 2: an unset floor or a level
// up to 2 lets it in; a higher level refuses it with ContractTooOld; a text
// that is no level is a config error quoting the text as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"

namespace tarvon {

class Storage;

inline constexpr uint32_t kBuildContractLevel = 2;
// The oldest level any build speaks: a floor below it admits nothing extra.
inline constexpr uint32_t kOldestContractLevel = 2;
inline constexpr std::string_view kContractFloorKey = "contract:min_sdk";

// The level in `stored` (Unicode white space around it allowed), or nullopt
// when it is not one.
std::optional<uint32_t> parse_contract_level(std::string_view stored);

// The config error for a floor that is not a level; `stored` as read.
CoreError unreadable_contract_level(std::string_view key, std::string_view stored);

// The check of one stored floor (nullopt = unset) against this build.
Result<void> check_contract_floor(const std::optional<std::string>& stored);

// The stored floor (unset reads as the oldest level); a text that is no
// level is the config error above.
Result<uint32_t> min_contract(const Storage& storage);

// Writes `level` as the floor. Only a level this build speaks and that is no
// lower than the oldest level is written; anything else is a config error
// and nothing is written.
Result<void> set_min_contract(const Storage& storage, uint32_t level);

// Reads the floor from the storage and checks it; a read error is returned
// unchanged.
Result<void> check_storage_contract(const Storage& storage);

}  // namespace tarvon
