/*
 * Checks how a dashboard request becomes audit records: its method and path are matched to a route
 * template, each path parameter gives one target, and the HTTP status gives the outcome word. The
 * table-driven tests pass in stamps that count their calls, so ids and times are predictable and
 * an extra clock reading shows up. One test walks the route table, one varies requests, statuses
 * and principals, one checks the naming of targets alone, and the last runs on the default stamps.
 */
#include "core/records/dashboard_route.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

// Stamps with predictable values: the first id is "id-1" and the first time 1700000000001, because
// each counter goes up before it is used. The lambdas keep the raw pointers, so both counters must
// outlive the returned stamps; the tests hold them as locals of the loop body that makes the call.
RecordStamps counting_stamps(int* ids, int* clock_reads) {
  return RecordStamps{[ids] { return "id-" + std::to_string(++*ids); },
                      [clock_reads] {
                        ++*clock_reads;
                        return int64_t{1700000000000} + *clock_reads;
                      }};
}

// Every audited route, reached by a concrete path: the template it matches
// and the target kinds its parameters give, in order.
TEST(DashboardRouteTest, EveryRouteGivesItsTargets) {
  // kinds and values are parallel: entry i of both describes record i, and both are empty for a
  // route without parameters.
  struct Row {
    std::string_view method, path, tmpl;
    std::vector<std::string> kinds, values;
  };
  // Values are taken from the path as they stand. {*key} takes the rest of the path, so
  // "/api/settings/a/b/" gives "a/b/" with its last slash, and a query string is not cut off, so
  // "w1?x=1" is the whole webhook id. The parameters queue and queue_name both give the kind
  // "queue".
  const std::vector<Row> rows = {
      {"POST", "/api/auth/setup", "/api/auth/setup", {}, {}},
      {"POST", "/api/auth/login", "/api/auth/login", {}, {}},
      {"POST", "/api/auth/logout", "/api/auth/logout", {}, {}},
      {"POST", "/api/auth/change-password", "/api/auth/change-password", {}, {}},
      {"POST", "/api/jobs/j1/cancel", "/api/jobs/{job_id}/cancel", {"job"}, {"j1"}},
      {"POST", "/api/jobs/j1/replay", "/api/jobs/{job_id}/replay", {"job"}, {"j1"}},
      {"POST", "/api/dead-letters/purge", "/api/dead-letters/purge", {}, {}},
      {"DELETE", "/api/dead-letters/d1", "/api/dead-letters/{dead_id}", {"dead_letter"}, {"d1"}},
      {"POST", "/api/dead-letters/d1/retry", "/api/dead-letters/{dead_id}/retry", {"dead_letter"}, {"d1"}},
      {"POST", "/api/queues/q/pause", "/api/queues/{queue}/pause", {"queue"}, {"q"}},
      {"POST", "/api/queues/q/resume", "/api/queues/{queue}/resume", {"queue"}, {"q"}},
      {"PUT", "/api/settings/k", "/api/settings/{*key}", {"setting"}, {"k"}},
      {"DELETE", "/api/settings/a/b/", "/api/settings/{*key}", {"setting"}, {"a/b/"}},
      {"DELETE", "/api/topics/t1/subscriptions/s1", "/api/topics/{topic}/subscriptions/{name}",
       {"topic", "subscription"}, {"t1", "s1"}},
      {"POST", "/api/topics/t1/subscriptions/s1/pause", "/api/topics/{topic}/subscriptions/{name}/pause",
       {"topic", "subscription"}, {"t1", "s1"}},
      {"POST", "/api/topics/t1/subscriptions/s1/resume", "/api/topics/{topic}/subscriptions/{name}/resume",
       {"topic", "subscription"}, {"t1", "s1"}},
      {"PUT", "/api/tasks/t/override", "/api/tasks/{task_name}/override", {"task"}, {"t"}},
      {"DELETE", "/api/tasks/t/override", "/api/tasks/{task_name}/override", {"task"}, {"t"}},
      {"PUT", "/api/queues/q/override", "/api/queues/{queue_name}/override", {"queue"}, {"q"}},
      {"DELETE", "/api/queues/q/override", "/api/queues/{queue_name}/override", {"queue"}, {"q"}},
      {"DELETE", "/api/tasks/t/middleware", "/api/tasks/{task_name}/middleware", {"task"}, {"t"}},
      {"PUT", "/api/tasks/t/middleware/m", "/api/tasks/{task_name}/middleware/{middleware_name}",
       {"task", "middleware"}, {"t", "m"}},
      {"POST", "/api/grpc-tokens", "/api/grpc-tokens", {}, {}},
      {"DELETE", "/api/grpc-tokens/g", "/api/grpc-tokens/{id}", {"token"}, {"g"}},
      {"POST", "/api/webhooks", "/api/webhooks", {}, {}},
      {"PUT", "/api/webhooks/w1", "/api/webhooks/{id}", {"webhook"}, {"w1"}},
      {"DELETE", "/api/webhooks/w1?x=1", "/api/webhooks/{id}", {"webhook"}, {"w1?x=1"}},
      {"POST", "/api/webhooks/w1/test", "/api/webhooks/{id}/test", {"webhook"}, {"w1"}},
      {"POST", "/api/webhooks/w1/rotate-secret", "/api/webhooks/{id}/rotate-secret", {"webhook"}, {"w1"}},
      {"POST", "/api/webhooks/w1/deliveries/d9/replay", "/api/webhooks/{id}/deliveries/{delivery_id}/replay",
       {"webhook", "webhook_delivery"}, {"w1", "d9"}},
  };
  size_t templates_seen = 0;
  for (const Row& row : rows) {
    auto m = classify_dashboard_route(row.method, row.path);
    // m is dereferenced next, so a route that does not match must end the test here.
    ASSERT_TRUE(m.has_value()) << row.method << " " << row.path;
    EXPECT_EQ(m->path_template, row.tmpl) << row.path;
    int ids = 0, reads = 0;
    auto records = build_dashboard_audit_record("ns", dashboard_principal("alice"), row.method, row.path, 200,
                                                counting_stamps(&ids, &reads));
    // A request gives one record per target and still one when it has none, hence the max: two for
    // topic and subscription, one for a login. The assert also guards the indexing below.
    ASSERT_EQ(records.size(), std::max<size_t>(1, row.kinds.size())) << row.path;
    EXPECT_EQ(reads, 1) << "one clock reading per request: " << row.path;
    for (size_t i = 0; i < row.kinds.size(); ++i) {
      EXPECT_EQ(records[i].target_kind, row.kinds[i]) << row.path;
      EXPECT_EQ(records[i].target, row.values[i]) << row.path;
    }
    if (row.kinds.empty()) {
      EXPECT_FALSE(records[0].target_kind.has_value()) << row.path;
      EXPECT_FALSE(records[0].target.has_value()) << row.path;
    }
    for (const auto& r : records) {
      // The operation names the template and not the concrete path, so cancelling j1 and
      // cancelling j2 come under the same operation.
      EXPECT_EQ(r.operation, "dashboard " + std::string(row.method) + " " + std::string(row.tmpl));
      EXPECT_EQ(r.access, "write");
    }
    // Method and template are both compared because a template can be listed under two methods:
    // /api/tasks/{task_name}/override occurs with PUT and with DELETE.
    for (const auto& route : DASHBOARD_ROUTES) {
      if (route.path_template == row.tmpl && route.method == row.method) ++templates_seen;
    }
  }
  // Ties the rows to the table: a route added to DASHBOARD_ROUTES without a row here leaves the
  // count one short.
  EXPECT_EQ(templates_seen, DASHBOARD_ROUTES.size());  // every route reached once
}

// Requests as the dashboard reports them, status and principal included.
TEST(DashboardRouteTest, RequestsGiveTheirRecords) {
  struct Target {
    std::string kind, value;
  };
  struct Row {
    std::string name, method, path;
    uint16_t status;
    // No value and an empty string differ: no value is the anonymous principal, while "" stays a
    // user whose name and token id are empty, as the mixed-case method row checks.
    std::optional<std::string> user;
    std::vector<Target> targets;  // ignored when no record is expected
    std::string outcome;          // empty: no record
    std::string operation;
  };
  // The method matches in either letter case and is written in upper case, but it must match
  // whole, so "POSTS" gives nothing. Path literals match exactly, so a trailing slash or a query
  // after the last literal loses the route. In the status rows 200, 204 and 299 are OK, 199, 302
  // and 600 are UNKNOWN, 418 gives FAILED_PRECONDITION, and 502 and 599 give INTERNAL as 500 does.
  const Row rows[] = {
      {"cancel by alice", "POST", "/api/jobs/abc/cancel", 200, "alice", {{"job", "abc"}}, "OK",
       "dashboard POST /api/jobs/{job_id}/cancel"},
      {"lower-case method, anonymous", "delete", "/api/topics/t1/subscriptions/s1", 204, std::nullopt,
       {{"topic", "t1"}, {"subscription", "s1"}}, "OK", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}"},
      {"failed login still recorded", "POST", "/api/auth/login", 401, std::nullopt, {}, "UNAUTHENTICATED",
       "dashboard POST /api/auth/login"},
      {"mixed-case method", "pOsT", "/api/jobs/abc/cancel", 200, "", {{"job", "abc"}}, "OK",
       "dashboard POST /api/jobs/{job_id}/cancel"},
      {"GET is never audited", "GET", "/api/jobs", 200, "alice", {}, "", ""},
      {"GET on an audited path", "GET", "/api/jobs/abc/cancel", 200, "alice", {}, "", ""},
      {"method of another length", "POSTS", "/api/jobs/abc/cancel", 200, "alice", {}, "", ""},
      {"trailing slash", "POST", "/api/jobs/abc/cancel/", 200, "alice", {}, "", ""},
      {"query on the last literal", "POST", "/api/jobs/abc/cancel?x=1", 200, "alice", {}, "", ""},
      {"empty parameter segment", "POST", "/api/jobs//cancel", 200, "alice", {}, "", ""},
      {"literal case-sensitive", "POST", "/API/jobs/abc/cancel", 200, "alice", {}, "", ""},
      {"settings without key", "PUT", "/api/settings/", 200, "alice", {}, "", ""},
      {"settings bare", "PUT", "/api/settings", 200, "alice", {}, "", ""},
      {"rest-of-path keeps empty segments", "PUT", "/api/settings/a//b", 200, "alice", {{"setting", "a//b"}}, "OK",
       "dashboard PUT /api/settings/{*key}"},
      {"percent escapes not decoded", "DELETE", "/api/webhooks/a%2Fb", 200, "alice", {{"webhook", "a%2Fb"}}, "OK",
       "dashboard DELETE /api/webhooks/{id}"},
      // The status-to-outcome mapping, through a route without targets.
      {"299", "POST", "/api/auth/logout", 299, "u", {}, "OK", "dashboard POST /api/auth/logout"},
      {"200", "POST", "/api/auth/logout", 200, "u", {}, "OK", "dashboard POST /api/auth/logout"},
      {"199", "POST", "/api/auth/logout", 199, "u", {}, "UNKNOWN", "dashboard POST /api/auth/logout"},
      {"302", "POST", "/api/auth/logout", 302, "u", {}, "UNKNOWN", "dashboard POST /api/auth/logout"},
      {"400", "POST", "/api/auth/logout", 400, "u", {}, "INVALID_ARGUMENT", "dashboard POST /api/auth/logout"},
      {"403", "POST", "/api/auth/logout", 403, "u", {}, "PERMISSION_DENIED", "dashboard POST /api/auth/logout"},
      {"404", "POST", "/api/auth/logout", 404, "u", {}, "NOT_FOUND", "dashboard POST /api/auth/logout"},
      {"409", "POST", "/api/auth/logout", 409, "u", {}, "ABORTED", "dashboard POST /api/auth/logout"},
      {"418", "POST", "/api/auth/logout", 418, "u", {}, "FAILED_PRECONDITION", "dashboard POST /api/auth/logout"},
      {"429", "POST", "/api/auth/logout", 429, "u", {}, "RESOURCE_EXHAUSTED", "dashboard POST /api/auth/logout"},
      {"499", "POST", "/api/auth/logout", 499, "u", {}, "CANCELLED", "dashboard POST /api/auth/logout"},
      {"500", "POST", "/api/auth/logout", 500, "u", {}, "INTERNAL", "dashboard POST /api/auth/logout"},
      {"501", "POST", "/api/auth/logout", 501, "u", {}, "UNIMPLEMENTED", "dashboard POST /api/auth/logout"},
      {"502", "POST", "/api/auth/logout", 502, "u", {}, "INTERNAL", "dashboard POST /api/auth/logout"},
      {"503", "POST", "/api/auth/logout", 503, "u", {}, "UNAVAILABLE", "dashboard POST /api/auth/logout"},
      {"504", "POST", "/api/auth/logout", 504, "u", {}, "DEADLINE_EXCEEDED", "dashboard POST /api/auth/logout"},
      {"599", "POST", "/api/auth/logout", 599, "u", {}, "INTERNAL", "dashboard POST /api/auth/logout"},
      {"600", "POST", "/api/auth/logout", 600, "u", {}, "UNKNOWN", "dashboard POST /api/auth/logout"},
  };
  for (const Row& row : rows) {
    int ids = 0, reads = 0;
    auto records = build_dashboard_audit_record("tenant", dashboard_principal(row.user), row.method, row.path,
                                                row.status, counting_stamps(&ids, &reads));
    // No record at all is the right answer when the request matches no audited route, so nothing
    // further is checked.
    if (row.outcome.empty()) {
      EXPECT_TRUE(records.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(records.size(), std::max<size_t>(1, row.targets.size())) << row.name;
    for (size_t i = 0; i < records.size(); ++i) {
      const AuditRecord& r = records[i];
      // Ids count from the row's own zero, so a row with two targets must give id-1 and then id-2;
      // an id drawn and dropped in between would shift them.
      EXPECT_EQ(r.id, "id-" + std::to_string(i + 1)) << row.name << ": each record gets its own id";
      // This is the value of the first reading; a second one would give 1700000000002.
      EXPECT_EQ(r.at_ms, 1700000000001) << row.name << ": one clock reading shared";
      EXPECT_EQ(r.ns, "tenant") << row.name;
      EXPECT_EQ(r.operation, row.operation) << row.name;
      EXPECT_EQ(r.outcome, row.outcome) << row.name;
      EXPECT_EQ(r.access, "write") << row.name;
      // For a given user the principal and the token id both hold the user name; an anonymous
      // request has the word anonymous as principal and an empty token id.
      if (row.user) {
        EXPECT_EQ(r.principal_kind, "user") << row.name;
        EXPECT_EQ(r.principal, *row.user) << row.name;
        EXPECT_EQ(r.token_id, *row.user) << row.name;
      } else {
        EXPECT_EQ(r.principal_kind, "anonymous") << row.name;
        EXPECT_EQ(r.principal, "anonymous") << row.name;
        EXPECT_EQ(r.token_id, "") << row.name;
      }
      if (row.targets.empty()) {
        EXPECT_FALSE(r.target_kind.has_value()) << row.name;
      } else {
        EXPECT_EQ(r.target_kind, row.targets[i].kind) << row.name;
        EXPECT_EQ(r.target, row.targets[i].value) << row.name;
      }
    }
  }
}

TEST(DashboardRouteTest, ResourceKindsFollowTheTemplateResource) {
  struct Row {
    std::string_view tmpl, param, kind;
  };
  // The parameter name alone is not enough: id becomes webhook under /api/webhooks and token under
  // /api/grpc-tokens, and stays id under /api/other. /other/webhooks/{id} also keeps id, so the
  // /api prefix counts. A name without a rule for its template comes back unchanged, as name does
  // under /api/queues.
  const Row rows[] = {
      {"/api/webhooks/{id}", "id", "webhook"},
      {"/api/grpc-tokens/{id}", "id", "token"},
      {"/api/other/{id}", "id", "id"},
      {"/api/settings/{*key}", "key", "setting"},
      {"/api/other/{*key}", "key", "key"},
      {"/api/topics/{topic}/subscriptions/{name}", "name", "subscription"},
      {"/api/queues/{name}", "name", "name"},
      {"/other/webhooks/{id}", "id", "id"},
      {"/api/anything/{queue}", "queue", "queue"},
      {"/api/x/{delivery_id}", "delivery_id", "delivery_id"},
      {"/api/webhooks/{id}/deliveries/{delivery_id}", "delivery_id", "webhook_delivery"},
      {"/api/x/{unknown}", "unknown", "unknown"},
  };
  for (const Row& row : rows) EXPECT_EQ(dashboard_resource_kind(row.tmpl, row.param), row.kind) << row.tmpl;
  // The method is put in upper case, so post and POST give one operation text.
  EXPECT_EQ(describe_dashboard_operation("post", "/api/jobs/{job_id}/cancel"),
            "dashboard POST /api/jobs/{job_id}/cancel");
}

}  // namespace
}  // namespace tarvon

namespace tarvon {
namespace {

TEST(DashboardRouteTest, SystemStampsGiveFreshIdsAndNow) {
  // No stamps are passed, so the default ones are used. The route has two parameters, which gives
  // two records whose ids and times can be compared.
  auto records = build_dashboard_audit_record("ns", dashboard_principal(std::nullopt), "POST",
                                              "/api/webhooks/w1/deliveries/d9/replay", 200);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].id, records[1].id);
  // 36 characters is the length of a UUID written with hyphens: 32 hex digits and 4 hyphens.
  EXPECT_EQ(records[0].id.size(), 36u);
  EXPECT_EQ(records[0].at_ms, records[1].at_ms);
  // A lower bound in milliseconds; a clock giving seconds would be about a thousand times smaller
  // and fail.
  EXPECT_GT(records[0].at_ms, int64_t{1600000000000});
}

}  // namespace
}  // namespace tarvon
