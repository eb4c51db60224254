// Instants as text: milliseconds since the Unix epoch written as an
// RFC 3339 UTC time with milliseconds, "2023-11-14T22:13:20.123Z". Pure;
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tarvon {

// Negative instants count back from the epoch by floor division (-1 is
// 1969-12-31T23:59:59.999Z). Years 0 to 9999 take four digits; other years
// from -262143 to 262142 a sign and six digits ("+012345", "-000001"), so
// the text stays one token; an instant outside those years is written as
// the epoch, 1970-01-01T00:00:00.000Z.
std::string rfc3339_millis(int64_t unix_ms);

}  // namespace tarvon
