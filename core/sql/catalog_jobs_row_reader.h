// RowReader: reads the columns of one result row, in select-list order, into
// the fields of a record. The first column that does not hold the field's
// type, or a row with another number of columns than the select list, makes
// done() a CoreError::Storage; the fields read after that stay untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/core_error.h"
#include "core/sql/row_view.h"

namespace tarvon::sql {

class RowReader {
 public:
  // `what` names the row in the error text; `columns` is the select list's length.
  RowReader(const RowView& row, std::string_view what, int columns) : row_(row) {
    if (row.column_count() != columns) {
      error_ = CoreError::storage(std::string(what) + " row has " + std::to_string(row.column_count()) +
                                  " columns, expected " + std::to_string(columns));
    }
  }

  RowReader& text(std::string& f) { return get(f, &RowView::text_at); }
  RowReader& bytes(std::string& f) { return get(f, &RowView::bytes_at); }
  RowReader& int32(int32_t& f) { return get(f, &RowView::int32_at); }
  RowReader& int64(int64_t& f) { return get(f, &RowView::int64_at); }
  RowReader& opt_text(std::optional<std::string>& f) { return get_opt(f, &RowView::text_at); }
  RowReader& opt_bytes(std::optional<std::string>& f) { return get_opt(f, &RowView::bytes_at); }
  RowReader& opt_int64(std::optional<int64_t>& f) { return get_opt(f, &RowView::int64_at); }
  RowReader& opt_int32(std::optional<int32_t>& f) { return get_opt(f, &RowView::int32_at); }

  Result<void> done() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  template <typename T, typename Get>
  RowReader& get(T& field, Get getter) {
    const int i = next_++;
    if (error_) return *this;
    auto v = (row_.*getter)(i);
    if (v) {
      field = std::move(*v);
    } else {
      error_ = v.error();
    }
    return *this;
  }

  template <typename T, typename Get>
  RowReader& get_opt(std::optional<T>& field, Get getter) {
    if (!error_ && row_.is_null(next_)) {
      field.reset();
      ++next_;
      return *this;
    }
    T value{};
    get(value, getter);
    if (!error_) field = std::move(value);
    return *this;
  }

  const RowView& row_;
  int next_ = 0;
  std::optional<CoreError> error_;
};

}  // namespace tarvon::sql
