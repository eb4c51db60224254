/*
 * Expands one action into audit records through a single local builder, so the targeted and
 * targetless cases fill their fields alike. The clock is read before the builder and the id source
 * inside it, so the records share an instant but not an id.
 */
#include "core/records/audit.h"

#include <array>

namespace tarvon {

namespace {

// Indexed by the enumerator's number: the order must follow PrincipalKind, and a new enumerator
// needs its word at the same position.
constexpr std::array<std::string_view, 4> kPrincipalWords = {"token", "user", "cli", "anonymous"};

}  // namespace

std::string_view principal_kind_word(PrincipalKind k) { return kPrincipalWords[static_cast<size_t>(k)]; }

std::vector<AuditRecord> build_audit_records(std::string_view ns, const AuditPrincipal& principal, bool read,
                                             std::string_view operation, const std::vector<AuditTarget>& targets,
                                             std::string_view outcome, const RecordStamps& stamps) {
  const int64_t at_ms = stamps.now_ms();
  auto make = [&](const AuditTarget* t) {
    AuditRecord a;
    a.id = stamps.new_id();
    a.ns = std::string(ns);
    a.at_ms = at_ms;
    a.principal_kind = std::string(principal_kind_word(principal.kind));
    a.token_id = principal.token_id;
    a.principal = principal.principal;
    a.operation = std::string(operation);
    // Without a target both optionals stay unset, which differs from an empty string.
    if (t) {
      a.target_kind = t->target_kind;
      a.target = t->target;
    }
    a.outcome = std::string(outcome);
    a.access = read ? "read" : "write";
    return a;
  };
  std::vector<AuditRecord> out;
  if (targets.empty()) {
    out.push_back(make(nullptr));
    return out;
  }
  out.reserve(targets.size());
  for (const AuditTarget& t : targets) out.push_back(make(&t));
  return out;
}

}  // namespace tarvon
