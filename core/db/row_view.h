// RowView: one result row as a session hands it to row readers.
//
// Each driver adapts its own row (a stepped sqlite3_stmt, a PGresult row in
// binary format) to this interface, so the readers of the row shapes are
// written once. Columns are addressed by position in the select list. A
// getter fails with CoreError::Storage when the column does not hold the
// asked type; is_null() is asked first for nullable columns. bool_at()
// accepts the integer 0/1 form as well as a boolean column.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/core_error.h"

namespace tarvon::db {

class RowView {
 public:
  virtual ~RowView() = default;
  virtual int column_count() const = 0;
  // The name of a column of the select list.
  virtual std::string column_name(int i) const = 0;
  virtual bool is_null(int i) const = 0;
  virtual Result<int64_t> int64_at(int i) const = 0;
  virtual Result<int32_t> int32_at(int i) const = 0;
  virtual Result<bool> bool_at(int i) const = 0;
  virtual Result<double> double_at(int i) const = 0;
  virtual Result<std::string> text_at(int i) const = 0;
  virtual Result<std::string> bytes_at(int i) const = 0;
};

// `v` as an int4 value, or CoreError::Storage when it does not fit.
Result<int32_t> narrow_int32(int64_t v);

}  // namespace tarvon::db
