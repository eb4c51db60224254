/*
 * Decides whether an answered dashboard request is audited and builds its records. The request is
 * matched against the route table segment by segment; the matching template then supplies the
 * operation text and, with each parameter's name, the target kind. The HTTP status becomes the
 * outcome, and build_audit_records makes the final records. Without a matching route nothing is
 * built.
 */
#include "core/records/dashboard_route.h"

namespace tarvon {

// Parameter names matter beyond matching: dashboard_resource_kind looks them up, so renaming one
// here can change the target kind recorded.
const std::array<DashboardRoute, 30> DASHBOARD_ROUTES = {{
    {"POST", "/api/auth/setup"},
    {"POST", "/api/auth/login"},
    {"POST", "/api/auth/logout"},
    {"POST", "/api/auth/change-password"},
    {"POST", "/api/jobs/{job_id}/cancel"},
    {"POST", "/api/jobs/{job_id}/replay"},
    {"POST", "/api/dead-letters/purge"},
    {"DELETE", "/api/dead-letters/{dead_id}"},
    {"POST", "/api/dead-letters/{dead_id}/retry"},
    {"POST", "/api/queues/{queue}/pause"},
    {"POST", "/api/queues/{queue}/resume"},
    {"PUT", "/api/settings/{*key}"},
    {"DELETE", "/api/settings/{*key}"},
    {"DELETE", "/api/topics/{topic}/subscriptions/{name}"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/pause"},
    {"POST", "/api/topics/{topic}/subscriptions/{name}/resume"},
    {"PUT", "/api/tasks/{task_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/override"},
    {"PUT", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/queues/{queue_name}/override"},
    {"DELETE", "/api/tasks/{task_name}/middleware"},
    {"PUT", "/api/tasks/{task_name}/middleware/{middleware_name}"},
    {"POST", "/api/grpc-tokens"},
    {"DELETE", "/api/grpc-tokens/{id}"},
    {"POST", "/api/webhooks"},
    {"PUT", "/api/webhooks/{id}"},
    {"DELETE", "/api/webhooks/{id}"},
    {"POST", "/api/webhooks/{id}/test"},
    {"POST", "/api/webhooks/{id}/rotate-secret"},
    {"POST", "/api/webhooks/{id}/deliveries/{delivery_id}/replay"},
}};

namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_method(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

// Splits at every "/", keeping empty segments.
std::vector<std::string_view> segments(std::string_view s) {
  // "/api/jobs" gives "", "api" and "jobs"; a trailing slash adds an empty last segment, so
  // "/api/webhooks/" does not match "/api/webhooks". The pieces are views into the argument, which
  // must outlive them.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Puts back the slashes removed by the split, including those around empty segments.
std::string join_from(const std::vector<std::string_view>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

// Walks template and path in step and returns the parameters, or nothing at the first difference.
// An engaged but empty result is still a match, for a template without parameters.
std::optional<std::vector<RouteParam>> match_template(std::string_view tmpl, std::string_view path) {
  const auto t = segments(tmpl);
  const auto p = segments(path);
  std::vector<RouteParam> params;
  for (size_t i = 0;; ++i) {
    const bool t_end = i >= t.size(), p_end = i >= p.size();
    if (t_end && p_end) return params;
    // One side ended first. This also refuses "/api/settings", which leaves the wildcard no
    // segment to take.
    if (t_end || p_end) return std::nullopt;
    std::string_view ts = t[i], ps = p[i];
    // The size test comes first because the segment before the leading slash is empty, and front()
    // and back() need a character.
    if (ts.size() >= 2 && ts.front() == '{' && ts.back() == '}') {
      if (ps.empty()) return std::nullopt;
      std::string_view inner = ts.substr(1, ts.size() - 2);
      // A wildcard ends the match at once, so it has to be the template's last segment.
      // "/api/settings/a/b" gives key = "a/b".
      if (inner.starts_with('*')) {
        params.push_back({std::string(inner.substr(1)), join_from(p, i)});
        return params;
      }
      params.push_back({std::string(inner), std::string(ps)});
    } else if (ts != ps) {
      return std::nullopt;
    }
  }
}

// The first segment after the prefix: "/api/webhooks/{id}/test" gives "webhooks". Without a
// further slash, find returns npos and substr takes the whole rest.
std::string_view resource_of(std::string_view tmpl) {
  constexpr std::string_view kPrefix = "/api/";
  if (!tmpl.starts_with(kPrefix)) return {};
  std::string_view rest = tmpl.substr(kPrefix.size());
  return rest.substr(0, rest.find('/'));
}

}  // namespace

AuditPrincipal dashboard_principal(const std::optional<std::string>& username) {
  if (username) return {PrincipalKind::User, *username, *username};
  return {PrincipalKind::Anonymous, "", "anonymous"};
}

std::optional<RouteMatch> classify_dashboard_route(std::string_view method, std::string_view path) {
  for (const DashboardRoute& route : DASHBOARD_ROUTES) {
    if (!same_method(method, route.method)) continue;
    if (auto params = match_template(route.path_template, path)) {
      // The template view points at the table's literal and the parameters are copies, so the
      // match does not depend on the request's path staying alive.
      return RouteMatch{route.path_template, std::move(*params)};
    }
  }
  return std::nullopt;
}

std::string dashboard_resource_kind(std::string_view tmpl, std::string_view param) {
  struct Rule {
    std::string_view param;
    std::string_view resource;  // empty: any resource
    std::string_view kind;
  };
  // The first fitting rule wins. The resource settles names that several routes share: "id" is a
  // webhook under "webhooks" but a token under "grpc-tokens".
  static constexpr Rule kRules[] = {
      {"id", "webhooks", "webhook"},
      {"id", "grpc-tokens", "token"},
      {"key", "settings", "setting"},
      {"name", "topics", "subscription"},
      {"queue", "", "queue"},
      {"topic", "", "topic"},
      {"job_id", "", "job"},
      {"dead_id", "", "dead_letter"},
      {"task_name", "", "task"},
      {"queue_name", "", "queue"},
      {"delivery_id", "webhooks", "webhook_delivery"},
      {"middleware_name", "", "middleware"},
  };
  const std::string_view resource = resource_of(tmpl);
  for (const Rule& r : kRules) {
    if (r.param == param && (r.resource.empty() || r.resource == resource)) return std::string(r.kind);
  }
  return std::string(param);
}

std::string describe_dashboard_operation(std::string_view method, std::string_view tmpl) {
  std::string out = "dashboard ";
  for (char c : method) out += ascii_upper(c);
  out += ' ';
  out += tmpl;
  return out;
}

std::string_view outcome_code_for_status(uint16_t status) {
  if (status >= 200 && status <= 299) return "OK";
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ABORTED";
    case 429: return "RESOURCE_EXHAUSTED";
    case 499: return "CANCELLED";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    default: break;
  }
  // Reached only by statuses without a code of their own: 422 gives FAILED_PRECONDITION and 502
  // INTERNAL, while a redirect such as 302 falls through to UNKNOWN.
  if (status >= 400 && status <= 499) return "FAILED_PRECONDITION";
  if (status >= 500 && status <= 599) return "INTERNAL";
  return "UNKNOWN";
}

std::vector<AuditRecord> build_dashboard_audit_record(std::string_view ns, const AuditPrincipal& principal,
                                                      std::string_view method, std::string_view path,
                                                      uint16_t status, const RecordStamps& stamps) {
  auto match = classify_dashboard_route(method, path);
  if (!match) return {};
  std::vector<AuditTarget> targets;
  targets.reserve(match->params.size());
  for (const RouteParam& p : match->params) {
    // Replaying delivery d2 of webhook w1 gives two targets, webhook "w1" and webhook_delivery
    // "d2", and so two records.
    targets.push_back({dashboard_resource_kind(match->path_template, p.name), p.value});
  }
  // The operation is described by the template rather than the path, so requests to one route
  // share the same text and the actual values appear only as targets.
  return build_audit_records(ns, principal, false, describe_dashboard_operation(method, match->path_template),
                             targets, outcome_code_for_status(status), stamps);
}

}  // namespace tarvon
