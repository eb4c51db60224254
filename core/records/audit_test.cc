/*
 * Checks the audit record's JSON form and the building of records for one action. The document
 * test writes a sample once, pins the exact text, then derives each accepted or rejected variant
 * from that text. The build test replaces the clock and id source with fixed ones, so ids and
 * instants can be compared exactly.
 */
#include "core/records/audit.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"
#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

using namespace testing_docs;

// The base record of the document cases. Its kind "user" and access "read" both differ from the
// defaults "token" and "write", so a case that falls back to a default gives a visibly different
// record.
AuditRecord sample_audit() {
  AuditRecord a = testing::targeted_audit(testing::audit_record("0190a6e0-0000-7000-8000-0000000000a1",
                                                                "dashboard POST /api/jobs/{job_id}/cancel", "tenant",
                                                                1700000000000, "read"),
                                          "abc");
  a.token_id = "alice";
  a.principal = "alice";
  return a;
}

// What the sample becomes when both defaulted keys are left out of its document.
AuditRecord defaulted() {
  AuditRecord a = sample_audit();
  a.principal_kind = "token";
  a.access = "write";
  return a;
}

// Expected both when the target keys are missing and when the array form holds nulls in their
// places.
AuditRecord untargeted() {
  AuditRecord a = sample_audit();
  a.target_kind.reset();
  a.target.reset();
  return a;
}

TEST(AuditRecordDocumentTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(sample_audit());
  EXPECT_EQ(doc,
            R"({"id":"0190a6e0-0000-7000-8000-0000000000a1","namespace":"tenant","at_ms":1700000000000,)"
            R"("principal_kind":"user","token_id":"alice","principal":"alice",)"
            R"("operation":"dashboard POST /api/jobs/{job_id}/cancel","target_kind":"job","target":"abc",)"
            R"("outcome":"OK","access":"read"})");
  // Left without its closing bracket so that the cases can end it at ten values or append an
  // eleventh and a twelfth.
  const std::string ten =
      R"(["0190a6e0-0000-7000-8000-0000000000a1","tenant",1700000000000,"user","alice","alice",)"
      R"("dashboard POST /api/jobs/{job_id}/cancel","job","abc","OK")";
  auto odd_words = [] {
    AuditRecord a = sample_audit();
    a.principal_kind = "robot";
    a.access = "admin";
    return a;
  };
  // Ten values include the kind "user" but stop before access, so only access falls back to its
  // default.
  auto ten_read = [] {
    AuditRecord a = sample_audit();
    a.access = "write";
    return a;
  };
  // Each case gives a name, the input, the expected error and the expected record; accepted input
  // has an empty error, rejected input no record. In the array of three, the missing fourth value,
  // principal_kind, takes its default, so the fault arises at token_id and the length reported is
  // 4. The missing-field case drops outcome and namespace, and the error names namespace because
  // it comes first in field order. The duplicate case splices a second key in through the replaced
  // value. The too-wide at_ms is one above the int64_t maximum.
  run_doc_cases<AuditRecord>({
      {"round trip", doc, "", sample_audit},
      {"round trip without target", write_record(untargeted()), "", untargeted},
      {"defaults", without_members(doc, {"principal_kind", "access"}), "", defaulted},
      {"targets missing", without_members(doc, {"target_kind", "target"}), "", untargeted},
      {"any words kept",
       with_member(with_member(doc, "principal_kind", R"("robot")"), "access", R"("admin")"), "", odd_words},
      {"array of ten", ten + "]", "", ten_read},
      {"array of eleven", ten + R"(,"read"])", "", sample_audit},
      {"array with null targets",
       R"(["0190a6e0-0000-7000-8000-0000000000a1","tenant",1700000000000,"user","alice","alice",)"
       R"("dashboard POST /api/jobs/{job_id}/cancel",null,null,"OK","read"])",
       "", untargeted},
      {"array of nine",
       R"(["i","n",1,"user","t","p","op",null,null])",
       "invalid length 9, expected struct AuditRecord with 11 elements", nullptr},
      {"array of three stops at token_id", R"(["i","n",1])",
       "invalid length 4, expected struct AuditRecord with 11 elements", nullptr},
      {"array of twelve", ten + R"(,"read",1])", "trailing characters", nullptr},
      {"missing token_id", without_member(doc, "token_id"), "missing field `token_id`", nullptr},
      {"first missing named", without_members(doc, {"outcome", "namespace"}), "missing field `namespace`",
       nullptr},
      {"null principal_kind", with_member(doc, "principal_kind", "null"), "invalid type: null, expected a string",
       nullptr},
      {"at_ms too wide", with_member(doc, "at_ms", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64", nullptr},
      {"duplicate target", with_member(doc, "target", R"("a","target":"b")"), "duplicate field `target`",
       nullptr},
      {"wrong kind", "true", "invalid type: boolean `true`, expected struct AuditRecord", nullptr},
  });
}

TEST(AuditRecordTest, BuildsOneRecordPerTarget) {
  // Counts across both calls: the targetless record takes "id-1", so the two targeted ones below
  // must be "id-2" and "id-3".
  int ids = 0;
  RecordStamps stamps{[&ids] { return "id-" + std::to_string(++ids); }, [] { return int64_t{42}; }};
  AuditPrincipal cli{PrincipalKind::Cli, "tok", "ops"};
  auto none = build_audit_records("ns", cli, true, "list", {}, "OK", stamps);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].access, "read");
  EXPECT_EQ(none[0].principal_kind, "cli");
  EXPECT_FALSE(none[0].target.has_value());
  auto two = build_audit_records("ns", cli, false, "op", {{"topic", "t"}, {"subscription", "s"}}, "ABORTED",
                                 stamps);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "id-2");
  EXPECT_EQ(two[1].id, "id-3");
  EXPECT_EQ(two[1].target_kind, "subscription");
  EXPECT_EQ(two[1].at_ms, 42);
  EXPECT_EQ(two[0].access, "write");
  EXPECT_EQ(principal_kind_word(PrincipalKind::Token), "token");
  EXPECT_EQ(principal_kind_word(PrincipalKind::Anonymous), "anonymous");
}

}  // namespace
}  // namespace tarvon
