// The executor protocol's fixed numbers and names: its version, its
// capability words and the two limits every frame reader enforces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvon {

// Both handshake messages carry it: "hello" and "hello_ack".
inline constexpr uint32_t kExecutorProtocolVersion = 1;

// Capability words of hello.capabilities and hello_ack.capabilities; each
// side looks for the words it knows and ignores the others.
inline constexpr std::string_view kCapabilityLease = "lease";
inline constexpr std::string_view kCapabilitySteps = "steps";
inline constexpr std::string_view kCapabilitySideChannel = "side_channel";

// A header line with its newline; the JSON text is at most one byte less.
inline constexpr size_t kMaxFrameHeaderBytes = 65536;
// The most trailing bytes a header may announce (exactly this is allowed).
inline constexpr uint64_t kMaxFramePayloadBytes = 67108864;

// The buffered reader and writer of a prefork child's pipes.
inline constexpr size_t kStreamBufferBytes = 8192;

}  // namespace tarvon
