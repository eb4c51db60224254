// Table column lists made from record descriptions (core/records/record_fields.h).
//
// A TableColumns names, in order, the columns one statement writes or reads:
// each carries a field of the record's description (the column is named by
// the field's key), or is an extra column whose value the caller supplies
// (a table column the record lacks, such as the topic pair of a jobs row).
// The lists are made at compile time, so every column is still a catalogue
// identifier and no run-time text can become one. From a list and a record
// are made the insert values (record_insert_values), the select list
// (record_select_list) and the reading of a result row back into the record
// (read_record_row).
//
// Binds follow the member type: std::string text (bytes for FieldKind::Bytes),
// int32_t int32, int64_t int64, bool boolean (int32 for FieldKind::IntFlag),
// double float64, a stored enum int32 of its number (text of its word where
// its StoredEnum has column_text/from_column_text). A std::optional member
// is an optional slot: absent when it holds no value, so the schema default
// applies (statement.h); a list made with_nulls_bound() binds a typed NULL
// instead. Extra columns are optional text.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"
#include "core/sql/expr.h"
#include "core/sql/row_view.h"
#include "core/sql/schema.h"
#include "core/sql/statement.h"

namespace tarvon::sql {

struct RecordColumn {
  Column column{Table::jobs, "id"};
  int16_t field = -1;  // index in the description; -1: an extra column
  int16_t extra = -1;  // index among the caller's extra values
};

struct TableColumns {
  static constexpr size_t kCapacity = 32;
  std::array<RecordColumn, kCapacity> list{};
  size_t count = 0;
  bool nulls_bound = false;  // an empty optional is bound as a typed NULL, not left to the default

  constexpr std::span<const RecordColumn> columns() const { return {list.data(), count}; }
  constexpr size_t size() const { return count; }
};

namespace record_columns_detail {

constexpr bool same_key(const char* a, const char* b) { return std::string_view(a) == std::string_view(b); }

constexpr bool listed(std::initializer_list<const char*> names, const char* key) {
  for (const char* n : names) {
    if (same_key(n, key)) return true;
  }
  return false;
}

consteval void push(TableColumns& out, RecordColumn c) {
  if (out.count == TableColumns::kCapacity) throw "more columns than a TableColumns holds";
  out.list[out.count++] = c;
}

}  // namespace record_columns_detail

// The description's fields in its order, less those `left_out`; the extra
// columns `extras` (value i of the caller's extras) follow the field keyed
// `extras_after`, or end the list when it is null.
template <class F, size_t N>
consteval TableColumns record_columns(Table table, const F (&fields)[N], std::initializer_list<const char*> left_out = {},
                                      const char* extras_after = nullptr,
                                      std::initializer_list<const char*> extras = {}) {
  namespace d = record_columns_detail;
  for (const char* n : left_out) (void)field_index(fields, n);  // a key the description lacks does not compile
  TableColumns out;
  auto push_extras = [&]() consteval {
    int16_t i = 0;
    for (const char* e : extras) d::push(out, RecordColumn{Column{table, e}, -1, i++});
  };
  for (size_t i = 0; i < N; ++i) {
    if (!d::listed(left_out, fields[i].key)) {
      d::push(out, RecordColumn{Column{table, fields[i].key}, static_cast<int16_t>(i), -1});
    }
    if (extras_after != nullptr && d::same_key(extras_after, fields[i].key)) push_extras();
  }
  if (extras_after == nullptr) push_extras();
  return out;
}

// A table that keeps a record under a key the record does not hold (a
// topic under its name): the key column, whose value is the caller's extra
// value 0, then the description's fields in its order.
template <class F, size_t N>
consteval TableColumns keyed_record_columns(Table table, const char* key, const F (&fields)[N]) {
  TableColumns out;
  record_columns_detail::push(out, RecordColumn{Column{table, key}, -1, 0});
  for (const RecordColumn& c : record_columns(table, fields).columns()) record_columns_detail::push(out, c);
  return out;
}

// The named fields in the named order (a table that orders its columns
// otherwise than the document orders its keys).
template <class F, size_t N>
consteval TableColumns record_columns_in_order(Table table, const F (&fields)[N], std::initializer_list<const char*> keys) {
  TableColumns out;
  for (const char* k : keys) {
    record_columns_detail::push(out, RecordColumn{Column{table, k}, static_cast<int16_t>(field_index(fields, k)), -1});
  }
  return out;
}

// The same list over another table that keeps the same fields under the
// same column names (a row copied from one table into the other).
consteval TableColumns on_table(Table table, TableColumns cols) {
  for (size_t i = 0; i < cols.count; ++i) cols.list[i].column = Column{table, cols.list[i].column.name().data()};
  return cols;
}

// The same list, its empty optionals bound as typed NULLs.
consteval TableColumns with_nulls_bound(TableColumns cols) {
  cols.nulls_bound = true;
  return cols;
}

// The plain column list (an INSERT ... SELECT's target list).
std::vector<Column> column_list(const TableColumns& cols);

// The select list: every column of `cols`, qualified by its table.
std::vector<Expr> record_select_list(const TableColumns& cols);

namespace record_columns_detail {

template <class E>
concept TextColumnEnum = requires(E e, std::string_view t) {
  StoredEnum<E>::column_text(e);
  { StoredEnum<E>::from_column_text(t) } -> std::same_as<E>;
};

// The type of a typed NULL in a member's column.
template <class M>
BindType null_type(FieldKind kind) {
  if constexpr (std::is_same_v<M, std::string>) {
    return kind == FieldKind::Bytes ? BindType::Bytes : BindType::Text;
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return BindType::Int32;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return BindType::Int64;
  } else if constexpr (std::is_same_v<M, bool>) {
    return kind == FieldKind::IntFlag ? BindType::Int32 : BindType::Bool;
  } else if constexpr (std::is_same_v<M, double>) {
    return BindType::Double;
  } else if constexpr (TextColumnEnum<M>) {
    return BindType::Text;
  } else {
    return BindType::Int32;
  }
}

template <class M>
std::optional<Bind> bind_value(const M& v, FieldKind kind) {
  if constexpr (record_detail::is_optional<M>::value) {
    if (!v) return std::nullopt;
    return bind_value(*v, kind);
  } else if constexpr (std::is_same_v<M, std::string>) {
    return kind == FieldKind::Bytes ? Bind::bytes(v) : Bind::text(v);
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return Bind::int32(v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return Bind::int64(v);
  } else if constexpr (std::is_same_v<M, bool>) {
    return kind == FieldKind::IntFlag ? Bind::int32(v ? 1 : 0) : Bind::boolean(v);
  } else if constexpr (std::is_same_v<M, double>) {
    return Bind::float64(v);
  } else if constexpr (TextColumnEnum<M>) {
    return Bind::text(std::string(StoredEnum<M>::column_text(v)));
  } else {
    return Bind::int32(static_cast<int32_t>(v));
  }
}

template <class T, class Get>
Result<void> take(T& out, Get get) {
  auto v = get();
  if (!v) return fail(std::move(v.error()));
  out = std::move(*v);
  return {};
}

template <class M>
Result<void> read_cell(const RowView& row, int i, M& out, FieldKind kind) {
  if constexpr (record_detail::is_optional<M>::value) {
    if (row.is_null(i)) {
      out.reset();
      return {};
    }
    typename M::value_type v{};
    if (auto r = read_cell(row, i, v, kind); !r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<M, std::string>) {
    return kind == FieldKind::Bytes ? take(out, [&] { return row.bytes_at(i); })
                                    : take(out, [&] { return row.text_at(i); });
  } else if constexpr (std::is_same_v<M, int32_t>) {
    return take(out, [&] { return row.int32_at(i); });
  } else if constexpr (std::is_same_v<M, int64_t>) {
    return take(out, [&] { return row.int64_at(i); });
  } else if constexpr (std::is_same_v<M, bool>) {
    return take(out, [&] { return row.bool_at(i); });
  } else if constexpr (std::is_same_v<M, double>) {
    return take(out, [&] { return row.double_at(i); });
  } else if constexpr (TextColumnEnum<M>) {
    auto v = row.text_at(i);
    if (!v) return fail(std::move(v.error()));
    out = StoredEnum<M>::from_column_text(*v);
    return {};
  } else {
    auto v = row.int32_at(i);
    if (!v) return fail(std::move(v.error()));
    out = StoredEnum<M>::from_number(*v);
    return {};
  }
}

}  // namespace record_columns_detail

// The insert row of `rec` over `cols`; `extras` holds the extra columns'
// values. The field `lent_field` (an index in the description; -1: none)
// is bound empty: the writer binds its value itself without a copy.
template <class F, size_t N>
InsertRow record_insert_values(const typename F::Record& rec, const F (&fields)[N], const TableColumns& cols,
                               std::span<const std::optional<std::string>> extras = {}, int lent_field = -1) {
  namespace d = record_columns_detail;
  InsertRow out;
  out.reserve(cols.size());
  for (const RecordColumn& c : cols.columns()) {
    if (c.field < 0) {
      const std::optional<std::string>& v = extras[static_cast<size_t>(c.extra)];
      if (cols.nulls_bound) {
        out.push_back(InsertValue{c.column, Bind::text_or_null(v), false});
      } else {
        out.push_back(InsertValue{c.column, v ? std::optional<Bind>(Bind::text(*v)) : std::nullopt, true});
      }
      continue;
    }
    const F& f = fields[static_cast<size_t>(c.field)];
    std::visit(
        [&](auto m) {
          using M = std::remove_cvref_t<decltype(rec.*m)>;
          constexpr bool kOptional = record_detail::is_optional<M>::value;
          if constexpr (!kOptional && std::is_same_v<M, std::string>) {
            if (c.field == lent_field) {
              out.push_back(InsertValue{c.column, f.kind == FieldKind::Bytes ? Bind::bytes({}) : Bind::text({}), false});
              return;
            }
          }
          std::optional<Bind> b = d::bind_value(rec.*m, f.kind);
          if constexpr (kOptional) {
            if (!b && cols.nulls_bound) {
              out.push_back(InsertValue{c.column, Bind::null(d::null_type<typename M::value_type>(f.kind)), false});
              return;
            }
          }
          out.push_back(InsertValue{c.column, std::move(b), kOptional && !cols.nulls_bound});
        },
        f.member);
  }
  return out;
}

// Reads a row read through record_select_list(cols) into `rec`, column by
// column; extra columns are stepped over. The first failure is returned and
// the fields after it stay untouched. The caller checks the column count.
template <class F, size_t N>
Result<void> read_record_row(const RowView& row, typename F::Record& rec, const F (&fields)[N],
                             const TableColumns& cols) {
  int i = 0;
  for (const RecordColumn& c : cols.columns()) {
    const int at = i++;
    if (c.field < 0) continue;
    const F& f = fields[static_cast<size_t>(c.field)];
    auto r = std::visit([&](auto m) { return record_columns_detail::read_cell(row, at, rec.*m, f.kind); }, f.member);
    if (!r) return r;
  }
  return {};
}

// How many columns a row read by record_from_row may have: exactly as many
// as the select list, or at least as many (the extra ones stepped over).
enum class RowWidth { Exact, AtLeast };

// A record read from a row selected through `cols`; a row of another width
// fails as "<what> row has N columns, expected M" ("row has ..." when `what`
// is empty).
template <class F, size_t N>
Result<typename F::Record> record_from_row(const RowView& row, std::string_view what, const F (&fields)[N],
                                           const TableColumns& cols, RowWidth width = RowWidth::Exact) {
  const int expected = static_cast<int>(cols.size());
  if (width == RowWidth::Exact ? row.column_count() != expected : row.column_count() < expected) {
    const std::string named = what.empty() ? std::string() : std::string(what) + " ";
    return fail(CoreError::storage(named + "row has " + std::to_string(row.column_count()) + " columns, expected " +
                                   std::to_string(expected)));
  }
  typename F::Record rec{};
  if (auto r = read_record_row(row, rec, fields, cols); !r) return fail(std::move(r.error()));
  return rec;
}

}  // namespace tarvon::sql
