// PeriodicEntry: one periodic task schedule, enqueued by the maintenance
// tick whenever its cron expression comes due. Identified by (`namespace`,
// `name`).
//
// The SQL stores keep it as a row of `periodic_tasks`; the Redis store as
// one JSON document under the schedule's own key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"

namespace tarvon {

struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  // The whole serialised (args, kwargs) payload of each run's job; absent:
  // an empty payload.
  std::optional<std::string> args;
  std::optional<std::string> kwargs;  // reserved; never set by registration
  std::string queue;
  bool enabled = true;
  std::optional<int64_t> last_run;  // the tick that last fired it
  int64_t next_run = 0;
  std::optional<std::string> timezone;  // IANA name; absent: UTC
  std::optional<std::string> ns;        // `namespace`; absent: the default scope

  bool operator==(const PeriodicEntry&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<PeriodicEntry> periodic_entry_fields[] = {
    {"name", &PeriodicEntry::name},
    {"task_name", &PeriodicEntry::task_name},
    {"cron_expr", &PeriodicEntry::cron_expr},
    {"args", &PeriodicEntry::args, FieldKind::Bytes},
    {"kwargs", &PeriodicEntry::kwargs, FieldKind::Bytes},
    {"queue", &PeriodicEntry::queue},
    {"enabled", &PeriodicEntry::enabled},
    {"last_run", &PeriodicEntry::last_run},
    {"next_run", &PeriodicEntry::next_run},
    {"timezone", &PeriodicEntry::timezone},
    {"namespace", &PeriodicEntry::ns},
};

// The array form may leave off `namespace`; CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<PeriodicEntry>{
    "PeriodicEntry", periodic_entry_fields, "timezone"};

}  // namespace tarvon
