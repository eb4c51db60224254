// Dashboard request classification: which answered dashboard requests are
// audited, and the audit records they give.
//
// Only the POST, PUT and DELETE routes of DASHBOARD_ROUTES are audited; any
// other request (every GET, any other path) gives no record. A failed
// request is recorded with its outcome. Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/audit.h"

namespace tarvon {

struct DashboardRoute {
  std::string_view method;
  // Segments in braces are parameters taking one path segment; "{*name}"
  // takes the rest of the path.
  std::string_view path_template;
};

// The audited routes in match order; the first route that matches wins.
extern const std::array<DashboardRoute, 30> DASHBOARD_ROUTES;

struct RouteParam {
  std::string name;
  std::string value;

  bool operator==(const RouteParam&) const = default;
};

struct RouteMatch {
  std::string_view path_template;
  std::vector<RouteParam> params;  // in template order

  bool operator==(const RouteMatch&) const = default;
};

// The principal of a dashboard request: the user when a username is given
// (an empty one too), else anonymous.
AuditPrincipal dashboard_principal(const std::optional<std::string>& username);

// Matches a request against DASHBOARD_ROUTES. Methods compare without
// regard to ASCII case; the path is taken as it stands (a query string is
// part of its segment, escapes are not decoded).
std::optional<RouteMatch> classify_dashboard_route(std::string_view method, std::string_view path);

// The target kind of a route parameter ("job", "webhook", ...; otherwise the
// parameter name itself).
std::string dashboard_resource_kind(std::string_view path_template, std::string_view param);

// "dashboard {METHOD} {template}".
std::string describe_dashboard_operation(std::string_view method, std::string_view path_template);

// The gRPC status code name standing for an HTTP status.
std::string_view outcome_code_for_status(uint16_t status);

// The audit records of one answered request: empty when no route matches,
// else one per route parameter (or one without target), access "write".
std::vector<AuditRecord> build_dashboard_audit_record(std::string_view ns, const AuditPrincipal& principal,
                                                      std::string_view method, std::string_view path,
                                                      uint16_t status,
                                                      const RecordStamps& stamps = system_record_stamps());

}  // namespace tarvon
