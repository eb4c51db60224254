/*
 * Checks the breaker record's JSON form and the reading of its state number. Two records are
 * written and read back, one new and one in its half-open period; the other cases edit the new
 * record's document or spell it as an array. The last checks cover the number's meaning, which is
 * separate from how it is stored.
 */
#include "core/records/circuit_breaker_state.h"

#include <gtest/gtest.h>

#include "core/testing/record_docs.h"

namespace tarvon {
namespace {

using namespace testing_docs;

// Leaves the half-open settings and counters at the struct's defaults, so documents and arrays
// that omit them must read back equal to this record.
CircuitBreakerState fresh() {
  CircuitBreakerState s;
  s.task_name = "t";
  s.threshold = 5;
  s.window_ms = 60000;
  s.cooldown_ms = 300000;
  return s;
}

// Fills the instants and counters that the new record leaves empty or zero. The success rate needs
// all its digits to come back as the same double, so the round trip also checks the precision
// written.
CircuitBreakerState half_open() {
  CircuitBreakerState s = fresh();
  s.state = 2;
  s.failure_count = 7;
  s.last_failure_at = 1700000000000;
  s.opened_at = 1700000000100;
  s.half_open_at = 1700000000200;
  s.half_open_max_probes = 3;
  s.half_open_success_rate = 0.6666666666666666;
  s.half_open_probe_count = 2;
  s.half_open_success_count = 1;
  s.half_open_failure_count = 1;
  return s;
}

TEST(CircuitBreakerStateTest, ReadsUnderTheRecordRules) {
  const std::string doc = write_record(fresh());
  EXPECT_EQ(doc,
            R"({"task_name":"t","state":0,"failure_count":0,"last_failure_at":null,"opened_at":null,)"
            R"("half_open_at":null,"threshold":5,"window_ms":60000,"cooldown_ms":300000,"half_open_max_probes":5,)"
            R"("half_open_success_rate":0.8,"half_open_probe_count":0,"half_open_success_count":0,)"
            R"("half_open_failure_count":0})");
  const std::string full = write_record(half_open());
  // An unknown number is kept as 7 in the record; it counts as closed only when it is interpreted.
  auto state7 = [] {
    CircuitBreakerState s = fresh();
    s.state = 7;
    return s;
  };
  auto rate_one = [] {
    CircuitBreakerState s = fresh();
    s.half_open_success_rate = 1.0;
    return s;
  };
  // The shortest accepted array has nine values, ending at cooldown_ms; eight are refused because
  // that field has no default. A default covers a missing key only, so an explicit null for
  // half_open_max_probes is an error. With task_name and state both missing, the error names
  // task_name, the earlier field. The too-wide failure count is one above the int32_t maximum.
  run_doc_cases<CircuitBreakerState>({
      {"round trip new", doc, "", fresh},
      {"round trip half-open", full, "", half_open},
      {"half-open keys missing take defaults",
       without_members(doc, {"half_open_max_probes", "half_open_success_rate", "half_open_probe_count",
                             "half_open_success_count", "half_open_failure_count"}),
       "", fresh},
      {"instants missing", without_members(doc, {"last_failure_at", "opened_at", "half_open_at"}), "", fresh},
      {"unknown state number kept", with_member(doc, "state", "7"), "", state7},
      {"integer success rate", with_member(doc, "half_open_success_rate", "1"), "", rate_one},
      {"array of nine", R"(["t",0,0,null,null,null,5,60000,300000])", "", fresh},
      {"array of fourteen", R"(["t",0,0,null,null,null,5,60000,300000,5,0.8,0,0,0])", "", fresh},
      {"array of eight", R"(["t",0,0,null,null,null,5,60000])",
       "invalid length 8, expected struct CircuitBreakerState with 14 elements", nullptr},
      {"array of fifteen", R"(["t",0,0,null,null,null,5,60000,300000,5,0.8,0,0,0,0])", "trailing characters",
       nullptr},
      {"missing cooldown", without_member(doc, "cooldown_ms"), "missing field `cooldown_ms`", nullptr},
      {"missing task and state", without_members(doc, {"state", "task_name"}), "missing field `task_name`",
       nullptr},
      {"null default", with_member(doc, "half_open_max_probes", "null"), "invalid type: null, expected i32",
       nullptr},
      {"state as word", with_member(doc, "state", R"("open")"), R"(invalid type: string "open", expected i32)",
       nullptr},
      {"rate as string", with_member(doc, "half_open_success_rate", R"("0.8")"),
       R"(invalid type: string "0.8", expected f64)", nullptr},
      {"failure count too wide", with_member(doc, "failure_count", "2147483648"),
       "invalid value: integer `2147483648`, expected i32", nullptr},
      {"duplicate", with_member(doc, "state", "0,\"state\":1"), "duplicate field `state`", nullptr},
      {"wrong kind", "null", "invalid type: null, expected struct CircuitBreakerState", nullptr},
  });
  // Numbers outside 0 to 2, above or below, count as closed.
  EXPECT_EQ(breaker_state_word(2), "half_open");
  EXPECT_EQ(breaker_state_word(1), "open");
  EXPECT_EQ(breaker_state_word(0), "closed");
  EXPECT_EQ(breaker_state_word(7), "closed");
  EXPECT_EQ(breaker_state_from_number(-1), BreakerState::Closed);
}

}  // namespace
}  // namespace tarvon
