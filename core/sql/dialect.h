// The renderer writes the sessions' two dialects (core/db/dialect.h).
#pragma once

#include "core/db/dialect.h"

namespace tarvon::sql {

using db::Dialect;

}  // namespace tarvon::sql
