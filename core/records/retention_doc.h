// Reading back the published effective-retention document.
//
// The maintenance tick writes EffectiveRetention::serialize() under the
// setting "retention:effective:{namespace or default}"; readers take it back
// with read_effective_retention, which follows the record rules of
// doc_reader.h (object or array form, unknown members skipped, duplicates
// and missing members refused) and gives CoreError::Json otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/retention.h"

namespace tarvon {

// The setting key of a namespace's published document.
std::string effective_retention_key(const std::optional<std::string>& ns);

Result<EffectiveRetention> read_effective_retention(std::string_view document);

}  // namespace tarvon
