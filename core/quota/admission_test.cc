// Quota admission against a real SQLite file.
#include "core/quota/admission.h"

#include <gtest/gtest.h>

#include "core/storage/storage.h"
#include "core/testing/store_fixture.h"

namespace tarvon {
namespace {

using testing::SqliteTestStore;
using testing::request;

std::vector<EnqueueRequest> requests_of(std::optional<std::string> ns, int n, std::string queue = "q") {
  return std::vector<EnqueueRequest>(static_cast<size_t>(n), request("t", std::move(ns), std::move(queue)));
}

// Writes straight to the settings, so a QuotaCache that has already looked up this namespace goes
// on serving its older answer until that expires. Returns void because a fatal ASSERT needs it.
void set_quota(const SqliteTestStore& s, const std::optional<std::string>& ns, const std::string& json) {
  ASSERT_TRUE(s.store().set_setting(quota_setting_key(ns), json));
}

// Stores the jobs directly, without passing admission. The namespace in the id keeps jobs of two
// namespaces apart: the first one for acme is p0acme.
void pending_jobs(SqliteTestStore& s, const std::optional<std::string>& ns, int n) {
  for (int i = 0; i < n; ++i) {
    Job j = testing::pending_job("p" + std::to_string(i) + ns.value_or("-"), "default", 1);
    j.ns = ns;
    s.put_job(j);
  }
}

TEST(AdmissionTest, KeysCarryTheByteLength) {
  EXPECT_EQ(quota_setting_key("acme"), "quota:ns:4:acme");
  EXPECT_EQ(quota_setting_key("ab:c"), "quota:ns:4:ab:c");
  EXPECT_EQ(quota_setting_key(std::nullopt), "quota:default");
  EXPECT_EQ(enqueue_bucket_key("ab:c"), "quota::4:ab:c::enqueue");
  EXPECT_EQ(enqueue_bucket_key(std::nullopt), "quota::-::enqueue");
  // One character in UTF-8 but two bytes, so the prefix is 2.
  EXPECT_EQ(quota_setting_key("\xc3\xa9"), "quota:ns:2:\xc3\xa9");
}

TEST(AdmissionTest, NoQuotaAdmitsEverything) {
  SqliteTestStore s;
  QuotaCache cache;
  auto out = admit_enqueue_requests(s.store(), cache, requests_of("acme", 3));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, AdmissionResult(3));
  EXPECT_EQ(*admit_enqueue_requests(s.store(), cache, {}), AdmissionResult());
}

// With 6 pending, 5 more make 11 and go over 10; the error and the drop text both give the 6
// counted before the group. Removing one job makes it 5 plus 5, which just fits.
TEST(AdmissionTest, PendingLimitCountsTheWholeGroup) {
  SqliteTestStore s;
  QuotaCache reject_cache;
  set_quota(s, "acme", R"({"max_pending":10})");
  pending_jobs(s, "acme", 6);
  auto rejected = admit_enqueue_requests(s.store(), reject_cache, requests_of("acme", 5, "mail"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(rejected.error().message(), "queue 'mail' is full: 6 pending >= max_pending 10");

  // A new cache, since reject_cache would still serve the quota without on_excess.
  QuotaCache drop_cache;
  set_quota(s, "acme", R"({"max_pending":10,"on_excess":"drop"})");
  auto dropped = admit_enqueue_requests(s.store(), drop_cache, requests_of("acme", 5));
  ASSERT_TRUE(dropped);
  for (const auto& a : *dropped) {
    EXPECT_EQ(a, "quota: namespace 'acme' is at max_pending 10 (6 pending), and its on_excess is drop");
  }
  s.exec("DELETE FROM jobs WHERE id = 'p0acme'");
  QuotaCache fresh;
  auto admitted = admit_enqueue_requests(s.store(), fresh, requests_of("acme", 5));
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, AdmissionResult(5));
}

// Even a single request on an empty store goes over, as 0 + 1 > 0.
TEST(AdmissionTest, ZeroMaxPendingRefusesEveryEnqueue) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, std::nullopt, R"({"max_pending":0})");
  auto out = admit_enqueue_requests(s.store(), cache, requests_of(std::nullopt, 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "queue 'q' is full: 0 pending >= max_pending 0");
}

// b has 2 requests against a limit of 1: one alone would fit, but the group is judged whole, so
// both are shed. a has no quota and keeps positions 0 and 2.
TEST(AdmissionTest, MixedBatchShedsOnlyTheNamespaceOverItsLimit) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "b", R"({"max_pending":1,"on_excess":"drop"})");
  std::vector<EnqueueRequest> rs = {request("t", "a"), request("t", "b"), request("t", "a"), request("t", "b")};
  auto out = admit_enqueue_requests(s.store(), cache, rs);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE((*out)[0]);
  EXPECT_TRUE((*out)[1]);
  EXPECT_FALSE((*out)[2]);
  EXPECT_TRUE((*out)[3]);
}

// a passes first, having no quota, yet b's rejection replaces the whole answer with an error, so
// no partial result comes back.
TEST(AdmissionTest, RejectingNamespaceFailsTheWholeBatch) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "b", R"({"max_pending":0})");
  auto out = admit_enqueue_requests(s.store(), cache, {request("t", "a"), request("t", "b")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::QueueFull);
}

TEST(AdmissionTest, RateLimitTakesTheGroupsTokensAtOnce) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "acme", R"({"enqueue_rate":"10/s"})");
  auto big = admit_enqueue_requests(s.store(), cache, requests_of("acme", 20));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), CoreError::Kind::RateLimited);
  EXPECT_EQ(big.error().message(), "rate limit exceeded for: namespace 'acme' enqueue_rate 10/s");
  // The refused take of 20 left the bucket untouched, so a group of 10 can still take all its
  // tokens.
  ASSERT_TRUE(admit_enqueue_requests(s.store(), cache, requests_of("acme", 10)));
  // The bucket is empty now (its refill over a few milliseconds is below one).
  auto next = admit_enqueue_requests(s.store(), cache, requests_of("acme", 2));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), CoreError::Kind::RateLimited);
}

// Three tokens are more than the 2/min bucket gives at once, so no request of the group gets
// through. The absent namespace appears as 'default' in the text.
TEST(AdmissionTest, RateLimitWithDropShedsTheGroup) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, std::nullopt, R"({"enqueue_rate":"2/min","on_excess":"drop"})");
  auto out = admit_enqueue_requests(s.store(), cache, requests_of(std::nullopt, 3));
  ASSERT_TRUE(out);
  for (const auto& a : *out) {
    EXPECT_EQ(a, "quota: namespace 'default' is over enqueue_rate 2/min, and its on_excess is drop");
  }
}

// 0 + 1 exceeds the pending limit, and check_group returns before take_tokens, so no bucket row is
// created.
TEST(AdmissionTest, PendingExcessTakesNoTokens) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "acme", R"({"max_pending":0,"enqueue_rate":"5/s","on_excess":"drop"})");
  ASSERT_TRUE(admit_enqueue_requests(s.store(), cache, requests_of("acme", 1)));
  EXPECT_EQ(s.count("SELECT count(*) FROM rate_limits"), 0);
}

// Admission itself stores no jobs, so the pending count is still 0 at the second call and only the
// rate can refuse it: the first call took the single token, and an hourly refill is far too slow
// to replace it.
TEST(AdmissionTest, WithinPendingLimitTheRateIsStillChecked) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "acme", R"({"max_pending":100,"enqueue_rate":"1/hour"})");
  ASSERT_TRUE(admit_enqueue_requests(s.store(), cache, requests_of("acme", 1)));
  auto second = admit_enqueue_requests(s.store(), cache, requests_of("acme", 1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::RateLimited);
  EXPECT_EQ(s.count(std::string("SELECT count(*) FROM rate_limits WHERE ") + "key = 'quota::4:acme::enqueue'"), 1);
}

// The zero limit sits under quota:default, while acme is looked up under quota:ns:4:acme, finds
// nothing there and is admitted.
TEST(AdmissionTest, DefaultQuotaIsNoFallbackForNamespaces) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, std::nullopt, R"({"max_pending":0})");
  EXPECT_TRUE(admit_enqueue_requests(s.store(), cache, requests_of("acme", 1)));
  EXPECT_FALSE(admit_enqueue_requests(s.store(), cache, requests_of(std::nullopt, 1)));
}

TEST(AdmissionTest, UnreadableQuotaRefusesAndIsNotCached) {
  SqliteTestStore s;
  QuotaCache cache;
  set_quota(s, "acme", R"({"max_pending":-1})");
  auto out = admit_enqueue_requests(s.store(), cache, requests_of("acme", 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CoreError::Kind::Config);
  // The prefix appears twice because load_namespace_quota wraps the parser's own config error
  // inside a new one.
  EXPECT_EQ(out.error().message(),
            "config error: quota for namespace acme is unreadable, refusing rather than running unlimited: config "
            "error: namespace quota max_pending must not be negative");
  // The same cache sees the new quota at once, because lookup_namespace_quota returns on a failed
  // load before it reaches store.
  set_quota(s, "acme", R"({"max_pending":5})");
  EXPECT_TRUE(admit_enqueue_requests(s.store(), cache, requests_of("acme", 1)));
}

TEST(AdmissionTest, CachedQuotaHoldsForTwoSeconds) {
  SqliteTestStore s;
  ManualClock clock(0, 1'000);
  QuotaCache cache(clock);
  auto none = lookup_namespace_quota(cache, s.store(), "acme");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  set_quota(s, "acme", R"({"max_pending":3})");
  // 1999 ms is still inside the window, so the null answer from before set_quota is served; one
  // more millisecond makes 2000 and forces a reload.
  clock.advance(1'999);
  EXPECT_EQ(*lookup_namespace_quota(cache, s.store(), "acme"), nullptr);
  clock.advance(1);
  auto loaded = lookup_namespace_quota(cache, s.store(), "acme");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->max_pending, 3);
  // A served quota is shared, not copied.
  EXPECT_EQ(lookup_namespace_quota(cache, s.store(), "acme")->get(), loaded->get());
}

}  // namespace
}  // namespace tarvon
