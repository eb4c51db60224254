// Row readers read the session's rows (core/db/row_view.h).
#pragma once

#include "core/db/row_view.h"

namespace tarvon::sql {

using db::RowView;

}  // namespace tarvon::sql
