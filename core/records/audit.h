// AuditRecord: one entry of the audit log (who did what to which target,
// with which outcome and access, in which namespace, when).
//
// The SQL stores keep it as a row of `audit_log`; the Redis store keeps each
// record as one JSON document. build_audit_records makes the records of one
// action: one per target, or one without target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_error.h"
#include "core/records/record_fields.h"
#include "core/records/record_stamps.h"

namespace tarvon {

enum class PrincipalKind : uint8_t { Token = 0, User = 1, Cli = 2, Anonymous = 3 };

// "token", "user", "cli", "anonymous".
std::string_view principal_kind_word(PrincipalKind k);

struct AuditPrincipal {
  PrincipalKind kind = PrincipalKind::Anonymous;
  std::string token_id;
  std::string principal;

  bool operator==(const AuditPrincipal&) const = default;
};

struct AuditTarget {
  std::string target_kind;
  std::string target;

  bool operator==(const AuditTarget&) const = default;
};

struct AuditRecord {
  std::string id;  // UUIDv7, new for every record
  std::string ns;  // `namespace`
  int64_t at_ms = 0;
  std::string principal_kind = "token";  // any text is kept as read
  std::string token_id;
  std::string principal;
  std::string operation;
  std::optional<std::string> target_kind;
  std::optional<std::string> target;
  std::string outcome;  // a gRPC status code name
  std::string access = "write";  // "read" or "write"; any text is kept as read

  bool operator==(const AuditRecord&) const = default;
};

// The description: document keys and columns, in order.
inline constexpr RecordField<AuditRecord> audit_record_fields[] = {
    {"id", &AuditRecord::id},
    {"namespace", &AuditRecord::ns},
    {"at_ms", &AuditRecord::at_ms},
    {"principal_kind", &AuditRecord::principal_kind, Presence::Default},
    {"token_id", &AuditRecord::token_id},
    {"principal", &AuditRecord::principal},
    {"operation", &AuditRecord::operation},
    {"target_kind", &AuditRecord::target_kind},
    {"target", &AuditRecord::target},
    {"outcome", &AuditRecord::outcome},
    {"access", &AuditRecord::access, Presence::Default},
};

// The compact document, the eleven keys in declaration order. Missing
// `principal_kind` reads "token", missing `access` "write"; the array form
// needs ten values. CoreError::Json on any fault.
template <>
inline constexpr DescribedDocument described_document<AuditRecord>{"AuditRecord", audit_record_fields, "outcome"};

// The records of one action: one per target in order, or one without target
// when `targets` is empty. All share one reading of the clock; each gets its
// own id. `access` is "read" when `read`, else "write".
std::vector<AuditRecord> build_audit_records(std::string_view ns, const AuditPrincipal& principal, bool read,
                                             std::string_view operation, const std::vector<AuditTarget>& targets,
                                             std::string_view outcome,
                                             const RecordStamps& stamps = system_record_stamps());

}  // namespace tarvon
