// Base64 (RFC 4648) encoding, written once for the two forms the engine
// sends: the standard alphabet with "=" padding (payloads inside job
// events) and the URL-safe alphabet without padding (leases). Pure; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvon {

// "+" and "/", padded with "=" to a multiple of 4 characters.
std::string base64_encode(std::string_view bytes);

// The bytes of standard-alphabet text padded to a multiple of 4 with at
// most two "=" at its end; none for any other text (a stray character,
// wrong padding, or set bits left over in the last character).
std::optional<std::string> base64_decode(std::string_view text);

// "-" and "_", no padding.
std::string base64url_encode_unpadded(std::string_view bytes);

}  // namespace tarvon
