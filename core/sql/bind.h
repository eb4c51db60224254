// The statement model's bound values are the session's (core/db/bind.h).
#pragma once

#include "core/db/bind.h"

namespace tarvon::sql {

using db::Bind;
using db::bind_type_name;
using db::BindType;
using db::describe_bind;
using db::pg_type_oid;

}  // namespace tarvon::sql
