// SqlDialect: which SQL store a migration statement is written for.
#pragma once

#include "core/db/dialect.h"

namespace tarvon {

using SqlDialect = db::Dialect;

}  // namespace tarvon
