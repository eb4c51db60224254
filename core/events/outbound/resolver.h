// PolicyResolver: the only way a webhook sink turns a host name into
// addresses. It runs the system's blocking lookup on a short-lived detached
// thread named "tarvon-dns", at most 32 lookups in flight per resolver
// (later ones wait for a permit in arrival order), and judges every address
// it gets with the sink's outbound policy, so that a permitted name cannot
// lead to a forbidden address.
//
// The resolver has no time limit of its own: the caller's deadline (the
// connect time limit) bounds the wait for a permit and for the answer. A
// lookup the caller gave up on runs to its end on its thread, keeps its
// permit until then, and its answer is dropped. There is no cache.
//
// resolve() may be called from any thread; the policy is read-only and the
// permit count is the only shared mutable state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/outbound/policy.h"

namespace tarvon {

// Why a name's resolution was refused or failed; text() is its message.
struct ResolverError {
  enum class Kind : uint8_t {
    NeverRoutable,  // "host '{}' resolves to {}, which is never a valid destination"
    NotAllowed,     // "host '{}' resolves to {}, which is not on the allowlist"
    Resolve,        // "could not resolve '{}': {}"
  };
  Kind kind = Kind::Resolve;
  std::string host;
  std::string detail;  // the address (plain text form), or the reason of Resolve

  std::string text() const;
  bool operator==(const ResolverError&) const = default;
};

using ResolvedAddresses = std::expected<std::vector<IpAddress>, ResolverError>;

// A name's addresses, or the text of the lookup's failure.
using LookupFn = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host)>;

// getaddrinfo for (host, no service) over stream sockets: every address in
// the order the system gives them; an IP literal answers itself.
std::expected<std::vector<IpAddress>, std::string> system_lookup(const std::string& host);

// The addresses when every one passes, in lookup order; else the error of the
// first that fails. A name the allowlist's name rules admit may resolve to
// any ordinary address; any other host only into its IP and CIDR rules.
// Never-routable addresses fail either way (loopback passes with
// allow_loopback).
ResolvedAddresses filter_resolved_addresses(const OutboundPolicy& policy, std::string_view host,
                                            std::vector<IpAddress> addresses);

// A counting semaphore whose waiters are served in arrival order.
class FairSemaphore {
 public:
  explicit FairSemaphore(size_t permits) : available_(permits) {}
  // False when the deadline passed first; the caller then holds nothing.
  bool acquire_until(std::chrono::steady_clock::time_point deadline);
  void release();
  // How many wait for a permit now.
  size_t waiting();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t available_;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> waiting_;
};

class PolicyResolver {
 public:
  static constexpr size_t kPermits = 32;

  explicit PolicyResolver(SharedOutboundPolicy policy, LookupFn lookup = system_lookup);

  // The accepted addresses or the error; nullopt when the deadline passed
  // before a permit or the answer came.
  std::optional<ResolvedAddresses> resolve(const std::string& host, std::chrono::steady_clock::time_point deadline);

 private:
  SharedOutboundPolicy policy_;
  std::shared_ptr<const LookupFn> lookup_;
  std::shared_ptr<FairSemaphore> permits_;
};

}  // namespace tarvon
