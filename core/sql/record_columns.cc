/*
 * Turns a compile-time TableColumns into run-time lists, bare or table-qualified, keeping its
 * order and its extra columns so that positions match read_record_row.
 */
#include "core/sql/record_columns.h"

namespace tarvon::sql {

std::vector<Column> column_list(const TableColumns& cols) {
  std::vector<Column> out;
  out.reserve(cols.size());
  for (const RecordColumn& c : cols.columns()) out.push_back(c.column);
  return out;
}

std::vector<Expr> record_select_list(const TableColumns& cols) {
  std::vector<Expr> out;
  out.reserve(cols.size());
  for (const RecordColumn& c : cols.columns()) out.push_back(ref(c.column));
  return out;
}

}  // namespace tarvon::sql
