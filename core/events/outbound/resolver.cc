#include "core/events/outbound/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/base/oneshot.h"
#include "core/base/thread_name.h"

namespace tarvon {

std::string ResolverError::text() const {
  switch (kind) {
    case Kind::NeverRoutable:
      return "host '" + host + "' resolves to " + detail + ", which is never a valid destination";
    case Kind::NotAllowed:
      return "host '" + host + "' resolves to " + detail + ", which is not on the allowlist";
    case Kind::Resolve:
      return "could not resolve '" + host + "': " + detail;
  }
  return {};
}

std::expected<std::vector<IpAddress>, std::string> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::unexpected("failed to look up address information: " + why);
  }
  std::vector<IpAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

ResolvedAddresses filter_resolved_addresses(const OutboundPolicy& policy, std::string_view host,
                                            std::vector<IpAddress> addresses) {
  const std::string name(host);
  if (addresses.empty()) return std::unexpected(ResolverError{ResolverError::Kind::Resolve, name, "no addresses"});
  std::string_view bare = host;
  if (bare.ends_with('.')) bare.remove_suffix(1);
  const bool literal = IpAddress::parse(bare).has_value();
  const bool admitted_by_name = !literal && policy.allowlist.allows_host(host);
  for (const IpAddress& a : addresses) {
    if (is_never_routable(a) && !(policy.allow_loopback && is_loopback_address(a))) {
      return std::unexpected(ResolverError{ResolverError::Kind::NeverRoutable, name, address_text(a)});
    }
    if (!admitted_by_name && !policy.allowlist.allows_address(a)) {
      return std::unexpected(ResolverError{ResolverError::Kind::NotAllowed, name, address_text(a)});
    }
  }
  return addresses;
}

bool FairSemaphore::acquire_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool got = cv_.wait_until(lock, deadline, [&] { return available_ > 0 && waiting_.front() == ticket; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (got) --available_;
  lock.unlock();
  // The next in line may now be first (or may go on with a permit left).
  cv_.notify_all();
  return got;
}

void FairSemaphore::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++available_;
  }
  cv_.notify_all();
}

size_t FairSemaphore::waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

PolicyResolver::PolicyResolver(SharedOutboundPolicy policy, LookupFn lookup)
    : policy_(std::move(policy)),
      lookup_(std::make_shared<const LookupFn>(std::move(lookup))),
      permits_(std::make_shared<FairSemaphore>(kPermits)) {}

std::optional<ResolvedAddresses> PolicyResolver::resolve(const std::string& host,
                                                         std::chrono::steady_clock::time_point deadline) {
  using Answer = std::expected<std::vector<IpAddress>, std::string>;
  if (!permits_->acquire_until(deadline)) return std::nullopt;
  // An empty answer is a lookup thread that ended without one.
  auto answer = std::make_shared<OneShot<std::optional<Answer>>>();
  try {
    // The thread owns its copy of the host, the lookup, the answer slot and
    // the permit, which it gives back when it ends, whether or not anyone
    // still waits for it.
    std::thread([host, lookup = lookup_, answer, permits = permits_] {
      name_this_thread("tarvon-dns");
      try {
        answer->send((*lookup)(host));
      } catch (...) {
        answer->send(std::nullopt);
      }
      permits->release();
    }).detach();
  } catch (const std::system_error& e) {
    permits_->release();
    return ResolvedAddresses(std::unexpected(
        ResolverError{ResolverError::Kind::Resolve, host, "failed to spawn lookup thread: " + e.code().message()}));
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  std::optional<std::optional<Answer>> received = answer->recv_for(std::max(left, std::chrono::milliseconds(0)));
  if (!received) return std::nullopt;
  if (!*received) {
    return ResolvedAddresses(std::unexpected(
        ResolverError{ResolverError::Kind::Resolve, host, "lookup thread exited without an answer"}));
  }
  std::optional<Answer>& got = *received;
  if (!got->has_value()) {
    return ResolvedAddresses(std::unexpected(ResolverError{ResolverError::Kind::Resolve, host, got->error()}));
  }
  return filter_resolved_addresses(*policy_, host, std::move(**got));
}

}  // namespace tarvon
