#include "core/records/audit.h"

#include <array>

#include "core/base/doc_reader_ext.h"
#include "core/base/doc_writer.h"

namespace tarvon {

namespace {

constexpr std::array<std::string_view, 4> kPrincipalWords = {"token", "user", "cli", "anonymous"};

enum Field : size_t {
  kId, kNamespace, kAtMs, kPrincipalKind, kTokenId, kPrincipal, kOperation, kTargetKind, kTarget, kOutcome,
  kAccess, kFieldCount
};

constexpr FieldDef kFields[kFieldCount] = {
    {"id", Presence::Required},          {"namespace", Presence::Required}, {"at_ms", Presence::Required},
    {"principal_kind", Presence::Default}, {"token_id", Presence::Required}, {"principal", Presence::Required},
    {"operation", Presence::Required},   {"target_kind", Presence::Optional}, {"target", Presence::Optional},
    {"outcome", Presence::Required},     {"access", Presence::Default},
};

// The array form may leave off `access` only.
constexpr size_t kMinArrayLen = kOutcome + 1;

DocStatus read_field(DocReader& r, AuditRecord& a, size_t i) {
  switch (static_cast<Field>(i)) {
    case kId: return r.read_string(a.id);
    case kNamespace: return r.read_string(a.ns);
    case kAtMs: return r.read_i64(a.at_ms);
    case kPrincipalKind: return r.read_string(a.principal_kind);
    case kTokenId: return r.read_string(a.token_id);
    case kPrincipal: return r.read_string(a.principal);
    case kOperation: return r.read_string(a.operation);
    case kTargetKind: return read_opt(r, a.target_kind, &DocReader::read_string);
    case kTarget: return read_opt(r, a.target, &DocReader::read_string);
    case kOutcome: return r.read_string(a.outcome);
    case kAccess: return r.read_string(a.access);
    case kFieldCount: break;
  }
  return {};
}

}  // namespace

std::string_view principal_kind_word(PrincipalKind k) { return kPrincipalWords[static_cast<size_t>(k)]; }

Result<AuditRecord> AuditRecord::deserialize(std::string_view document) {
  return read_record<AuditRecord>(document, "AuditRecord", kFields, kMinArrayLen, read_field);
}

std::string write_audit_record_document(const AuditRecord& a) {
  DocWriter w;
  w.str("id", a.id)
      .str("namespace", a.ns)
      .i64("at_ms", a.at_ms)
      .str("principal_kind", a.principal_kind)
      .str("token_id", a.token_id)
      .str("principal", a.principal)
      .str("operation", a.operation)
      .opt_str("target_kind", a.target_kind)
      .opt_str("target", a.target)
      .str("outcome", a.outcome)
      .str("access", a.access);
  return std::move(w).finish();
}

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
