/*
 * Exercises the trip from job to dead-letter entry and back into metadata. Most tests start from
 * one fully populated sample job, change only its metadata, and inject a counting id source so
 * that whole entries can be compared. Tables cover the forms the two lineage keys can take, and a
 * two-hop test shows that count and origin carry over to the next entry. The last test uses the
 * default id source instead.
 */
#include "core/storage/dead_letter_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/sample_records.h"

namespace tarvon {
namespace {

// A dead job with every member set, so a member the entry must not carry
// would show; `metadata` is its own.
Job job_with(std::optional<std::string> metadata) {
  // The sample job supplies the values expected further down, such as id "job-1", so changing it
  // there breaks the literals in these tests.
  Job j = testing::every_member_job();
  j.status = JobStatus::Dead;
  j.metadata = std::move(metadata);
  return j;
}

// The counter sits behind a shared pointer, so copies of the returned function go on counting
// together, while each call of counter_ids starts again at "entry-1".
NewIdFn counter_ids() {
  auto n = std::make_shared<int>(0);
  return [n] { return "entry-" + std::to_string(++*n); };
}

TEST(DeadLetterEntryTest, BuildsEntriesFromJobs) {
  struct Case {
    std::string name;
    std::optional<std::string> metadata;
    std::optional<std::string> supplied;
    bool shed;
    int32_t retry_count;
    std::string origin;
    std::optional<std::string> want_metadata;
    std::optional<std::string> want_job_metadata;
  };
  // The number rows follow the narrowing rule: 4294967301 is 2^32 + 5 and keeps 5, -1 stays -1,
  // and the smallest 64-bit value has only zeros in its low half and gives 0. 3.0 and 3e0 are
  // parsed as floating point and count as 0. In every row the original text must reach the entry
  // unchanged, even when it is not JSON.
  const Case cases[] = {
      {"no metadata", std::nullopt, std::nullopt, false, 0, "job-1", std::nullopt, std::nullopt},
      {"no metadata, supplied", std::nullopt, R"({"m":2})", true, 0, "job-1", R"({"m":2})", std::nullopt},
      {"own and supplied", R"({"a":1})", R"({"m":2})", true, 0, "job-1", R"({"m":2})", R"({"a":1})"},
      {"own only", R"({"a":1})", std::nullopt, false, 0, "job-1", R"({"a":1})", std::nullopt},
      {"retry count", R"({"__dlq_retry_count":3})", std::nullopt, false, 3, "job-1", R"({"__dlq_retry_count":3})",
       std::nullopt},
      {"retry count as string", R"({"__dlq_retry_count":"3"})", std::nullopt, false, 0, "job-1",
       R"({"__dlq_retry_count":"3"})", std::nullopt},
      {"retry count 3.0", R"({"__dlq_retry_count":3.0})", std::nullopt, false, 0, "job-1",
       R"({"__dlq_retry_count":3.0})", std::nullopt},
      {"retry count exponent", R"({"__dlq_retry_count":3e0})", std::nullopt, false, 0, "job-1",
       R"({"__dlq_retry_count":3e0})", std::nullopt},
      {"retry count above u64 range of i64", R"({"__dlq_retry_count":18446744073709551615})", std::nullopt, false,
       0, "job-1", R"({"__dlq_retry_count":18446744073709551615})", std::nullopt},
      {"retry count just above i64", R"({"__dlq_retry_count":9223372036854775808})", std::nullopt, false, 0,
       "job-1", R"({"__dlq_retry_count":9223372036854775808})", std::nullopt},
      {"retry count -1", R"({"__dlq_retry_count":-1})", std::nullopt, false, -1, "job-1",
       R"({"__dlq_retry_count":-1})", std::nullopt},
      {"retry count keeps low 32 bits", R"({"__dlq_retry_count":4294967301})", std::nullopt, false, 5, "job-1",
       R"({"__dlq_retry_count":4294967301})", std::nullopt},
      {"retry count i64 min", R"({"__dlq_retry_count":-9223372036854775808})", std::nullopt, false, 0, "job-1",
       R"({"__dlq_retry_count":-9223372036854775808})", std::nullopt},
      {"origin string", R"({"__origin_job_id":"X"})", std::nullopt, false, 0, "X", R"({"__origin_job_id":"X"})",
       std::nullopt},
      {"origin empty", R"({"__origin_job_id":""})", std::nullopt, false, 0, "job-1", R"({"__origin_job_id":""})",
       std::nullopt},
      {"origin number", R"({"__origin_job_id":7})", std::nullopt, false, 0, "job-1", R"({"__origin_job_id":7})",
       std::nullopt},
      {"not JSON", "not json", std::nullopt, false, 0, "job-1", "not json", std::nullopt},
      {"not an object", R"(["__origin_job_id","X"])", std::nullopt, false, 0, "job-1", R"(["__origin_job_id","X"])",
       std::nullopt},
      {"both keys", R"({"__dlq_retry_count":2,"__origin_job_id":"root"})", std::nullopt, false, 2, "root",
       R"({"__dlq_retry_count":2,"__origin_job_id":"root"})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Job job = job_with(c.metadata);
    // A new counter for each case keeps the expected id at "entry-1" whatever the order or number
    // of rows.
    DeadJobEntry e = build_dead_job_entry(job, "boom", c.supplied, c.shed, 1700000000000, counter_ids());
    EXPECT_EQ(e.id, "entry-1") << c.name;
    EXPECT_EQ(e.dlq_retry_count, c.retry_count) << c.name;
    EXPECT_EQ(e.origin_job_id, c.origin) << c.name;
    EXPECT_EQ(e.metadata, c.want_metadata) << c.name;
    EXPECT_EQ(e.job_metadata, c.want_job_metadata) << c.name;
    EXPECT_EQ(e.shed, c.shed) << c.name;
    // The two readers are also called on their own, to show that they agree with what the entry
    // recorded.
    EXPECT_EQ(resolve_origin_job_id(job), c.origin) << c.name;
    EXPECT_EQ(dead_letter_retry_count(c.metadata), c.retry_count) << c.name;
  }
}

TEST(DeadLetterEntryTest, CopiesTheJob) {
  const Job job = job_with(std::nullopt);
  DeadJobEntry e = build_dead_job_entry(job, "quota: over max_pending", std::nullopt, true, 1700000000999,
                                        counter_ids());
  // Members left unset in `want` are checked too: the comparison covers the whole entry, so
  // metadata, job_metadata and dlq_retry_count must still have their defaults. A field added to
  // the entry and filled from the job needs a line here.
  DeadJobEntry want;
  want.id = "entry-1";
  want.original_job_id = "job-1";
  want.queue = "emails";
  want.task_name = "send";
  // The length is given because the payload begins with a zero byte, at which a plain C string
  // would end.
  want.payload = std::string("\x00\xffpay", 5);
  want.error = "quota: over max_pending";
  want.retry_count = 2;
  want.failed_at = 1700000000999;
  want.notes = R"({"n":2})";
  want.priority = -7;
  want.max_retries = 5;
  want.timeout_ms = 30000;
  want.result_ttl_ms = 60000;
  want.ns = "tenant";
  want.shed = true;
  want.origin_job_id = "job-1";
  want.enqueued_by = "alice";
  EXPECT_EQ(e, want);
  // Empty error text is still present.
  EXPECT_EQ(build_dead_job_entry(job, "", std::nullopt, false, 0, counter_ids()).error, "");
}

TEST(DeadLetterEntryTest, TwoEntriesFromOneJobGetDifferentIds) {
  const Job job = job_with(std::nullopt);
  // One source serves both calls and yields "entry-1" and "entry-2"; a separate counter_ids() in
  // each call would give both entries the same id.
  NewIdFn ids = counter_ids();
  DeadJobEntry a = build_dead_job_entry(job, "boom", std::nullopt, false, 1, ids);
  DeadJobEntry b = build_dead_job_entry(job, "boom", std::nullopt, false, 1, ids);
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.original_job_id, b.original_job_id);
}

TEST(DeadLetterEntryTest, StampsTheOrigin) {
  struct Case {
    std::string name;
    std::string object;
    std::optional<std::string> preferred;
    std::string want;
  };
  // The rows walk the order of choice: preferred, then the object's own value, then the fallback
  // "F". Empty strings and values that are not strings are passed over at each step, and the array
  // "[1]" loses its content.
  const Case cases[] = {
      {"fallback", R"({"a":1})", std::nullopt, R"({"__origin_job_id":"F","a":1})"},
      {"existing kept", R"({"__origin_job_id":"E"})", std::nullopt, R"({"__origin_job_id":"E"})"},
      {"empty preferred uses existing", R"({"__origin_job_id":"E"})", "", R"({"__origin_job_id":"E"})"},
      {"preferred wins", R"({"__origin_job_id":"E"})", "P", R"({"__origin_job_id":"P"})"},
      {"empty existing uses fallback", R"({"__origin_job_id":""})", std::nullopt, R"({"__origin_job_id":"F"})"},
      {"non-string existing replaced", R"({"__origin_job_id":7})", std::nullopt, R"({"__origin_job_id":"F"})"},
      {"not an object", "[1]", std::nullopt, R"({"__origin_job_id":"F"})"},
  };
  for (const Case& c : cases) {
    nlohmann::json object = nlohmann::json::parse(c.object);
    stamp_origin_job_id(object, c.preferred, "F");
    // The dump sorts keys by byte, so "__origin_job_id" comes before "a": an underscore is 0x5F
    // and "a" is 0x61.
    EXPECT_EQ(object.dump(), c.want) << c.name;
  }
}

// The dead-letter retry of a backend: set the count, stamp the origin, write
// the object back; the next entry of the lineage reads both back.
TEST(DeadLetterEntryTest, LineageSurvivesRetries) {
  // The nested object and the key outside ASCII are there to show that members unrelated to the
  // lineage survive the rewrite.
  Job first = job_with(R"({"z":1,"é":2,"A":{"y":1,"b":2}})");
  DeadJobEntry e1 = build_dead_job_entry(first, "boom", std::nullopt, false, 1, counter_ids());
  nlohmann::json meta = nlohmann::json::parse(*e1.metadata);
  // The first job has no count, so its entry holds 0 and this writes 1, the number the second
  // entry must read back.
  meta["__dlq_retry_count"] = e1.dlq_retry_count + 1;
  stamp_origin_job_id(meta, e1.origin_job_id, e1.original_job_id);
  const std::string written = meta.dump();
  // Members in ascending byte order of their keys, nested objects too.
  EXPECT_EQ(written,
            "{\"A\":{\"b\":2,\"y\":1},\"__dlq_retry_count\":1,\"__origin_job_id\":\"job-1\",\"z\":1,\"\xC3\xA9\":2}");

  Job second = job_with(written);
  // The second job gets an id of its own, so that an origin of "job-1" can only have come from the
  // metadata.
  second.id = "job-2";
  DeadJobEntry e2 = build_dead_job_entry(second, "boom", std::nullopt, false, 2, counter_ids());
  EXPECT_EQ(e2.dlq_retry_count, 1);
  EXPECT_EQ(e2.origin_job_id, "job-1");
  EXPECT_EQ(e2.original_job_id, "job-2");
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

// Leaves out the id argument and so runs the default source, which the counting tests never reach.
TEST(DeadLetterEntryTest, RealIdsDifferForOneJob) {
  const Job job = job_with(std::nullopt);
  DeadJobEntry a = build_dead_job_entry(job, "boom", std::nullopt, false, 1);
  DeadJobEntry b = build_dead_job_entry(job, "boom", std::nullopt, false, 1);
  EXPECT_NE(a.id, b.id);
  // An assertion rather than an expectation, since the next line indexes into the id. In the
  // 8-4-4-4-12 text form, position 14 is the first digit of the third group, which holds the UUID
  // version.
  ASSERT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '7');
  // Both ids may be made within one millisecond, so this also relies on the generator keeping its
  // order inside a millisecond.
  EXPECT_LT(a.id, b.id);  // time-ordered
}

}  // namespace
}  // namespace tarvon
