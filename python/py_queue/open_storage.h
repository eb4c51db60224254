// Opening the store a VeZadad works on, and the check that follows.
//
// Both run without the interpreter lock (they touch no Python object); their
// failures become RuntimeErrors with the text given here. The connection URL
// of a server store is never part of a failure text.
#pragma once

#include <expected>
#include <string>

#include "core/base/core_error.h"
#include "core/storage/storage.h"
#include "core/storage/store_options.h"

namespace tarvon::py {

// Opens the chosen store behind the storage front (open_store); a failing
// open gives the backend error's display text.
std::expected<Storage, std::string> open_storage(const StoreOptions& options);

// Accepts an unmigrated SQL store opened without `auto_migrate` (Python code
// migrates it later); otherwise refuses a store whose contract floor this
// build does not meet. A failing probe or floor read is returned as is.
Result<void> check_storage_on_open(bool auto_migrate, const Storage& storage);

}  // namespace tarvon::py
