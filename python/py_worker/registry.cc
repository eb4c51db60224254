#include "python/py_worker/registry.h"

#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/base/process_identity.h"
#include "core/base/fork_guard.h"
#include "core/base/uuid7.h"
#include "core/scheduler/liveness_judge.h"
#include "core/scheduler/maintenance.h"
#include "core/scheduler/store_health.h"
#include "core/storage/storage.h"

namespace tarvon::py {
namespace {

constexpr const char* kStorageTarget = "tarvon_core::storage";
constexpr const char* kReaperLock = "tarvon:reaper";
constexpr int64_t kReaperLockTtlMs = 15'000;

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong forms
    if (b == 0xed) hi = 0x9f;  // no surrogates
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

std::string utf8_lossy(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

namespace {
std::mutex host_name_mu;
std::optional<std::string> host_name_set;
}  // namespace

void set_host_name_override(std::optional<std::string> name) {
  const std::lock_guard<std::mutex> lock(host_name_mu);
  host_name_set = std::move(name);
}

std::optional<std::string> host_name() {
  {
    const std::lock_guard<std::mutex> lock(host_name_mu);
    if (host_name_set) return host_name_set;
  }
  struct utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  return utf8_lossy(u.nodename);
}

WorkerProcess this_worker_process() {
  return WorkerProcess{host_name(), static_cast<int32_t>(getpid()), this_process_identity(), std::nullopt};
}

namespace {

// The tokens this process made, and the process that made them: a forked
// child starts with none. Its mutex is taken around a fork (fork_guard.h).
struct RunTokens {
  std::mutex mu;
  pid_t pid = 0;
  std::set<std::string> made;
  fork_guard::Enrolled enrolled{mu};
};
RunTokens run_tokens;

}  // namespace

std::string new_run_token() {
  std::array<unsigned char, 16> bytes{};
  std::string token;
  if (getrandom(bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
      token += kHex[b >> 4];
      token += kHex[b & 0xf];
    }
  } else {
    token = new_uuid7();
  }
  const std::lock_guard<std::mutex> lock(run_tokens.mu);
  if (run_tokens.pid != getpid()) {
    run_tokens.pid = getpid();
    run_tokens.made.clear();
  }
  run_tokens.made.insert(token);
  return token;
}

bool run_token_of_this_process(const std::optional<std::string>& token) {
  if (!token) return false;
  const std::lock_guard<std::mutex> lock(run_tokens.mu);
  return run_tokens.pid == getpid() && run_tokens.made.contains(*token);
}

WorkerRegistration build_registration(const RegistrationFields& f) {
  WorkerRegistration r;
  r.worker_id = f.worker_id;
  r.queues = join(f.queues, ',');
  r.tags = f.tags;
  r.resources = f.resources;
  const WorkerProcess self = this_worker_process();
  r.hostname = self.hostname;
  r.pid = self.pid;
  r.process_identity = self.identity;
  r.run_token = new_run_token();
  r.pool_type = f.pool;
  r.sdk = "python";
  r.sdk_version = f.sdk_version;
  r.registry_fingerprint = f.fingerprint;
  r.ns = f.ns;
  r.threads = f.threads;
  return r;
}

namespace {

// An outage's failure is the worker's poller's to report, once for the
// whole outage (store_health.h): this call's own line is DEBUG then.
LogLevel beside_outage(const CoreError& error) { return store_unavailable(error) ? LogLevel::Debug : LogLevel::Warn; }

}  // namespace

std::vector<std::string> reap_stale_workers(const Storage& store, const std::string& owner,
                                            const std::optional<std::string>& ns, LivenessJudge& judge) {
  // Every worker's beats keep the judge's memory fresh, elected or not, so
  // that a newly elected reaper has watched the others already.
  auto beats = store.list_worker_beats();
  if (!beats) {
    log(beside_outage(beats.error()), kStorageTarget, "dead-worker reap failed: " + beats.error().message());
    return {};
  }
  const std::vector<WorkerBeat> dead =
      judge.judge_workers(*beats, monotonic_now_ms(), worker_liveness_window().count());
  auto elected = store.extend_lock(kReaperLock, owner, kReaperLockTtlMs);
  if (elected && !*elected) elected = store.acquire_lock(kReaperLock, owner, kReaperLockTtlMs);
  if (!elected) {
    log(beside_outage(elected.error()), kStorageTarget, "reaper election failed: " + elected.error().message());
    return {};
  }
  if (!*elected) return {};
  std::vector<WorkerBeat> others;
  for (const WorkerBeat& d : dead) {
    if (d.worker_id != owner || d.ns != ns) others.push_back(d);
  }
  auto reaped = store.remove_unchanged_workers(others);
  if (!reaped) {
    log(beside_outage(reaped.error()), kStorageTarget, "dead-worker reap failed: " + reaped.error().message());
    return {};
  }
  // The elected process also sweeps the ephemeral topic subscriptions whose
  // owner is no longer live, now that the registry holds only live workers.
  auto swept = store.reap_ephemeral_subscriptions(owner);
  if (!swept) {
    log(beside_outage(swept.error()), kStorageTarget, "ephemeral subscription reap failed: " + swept.error().message());
  }
  return std::move(*reaped);
}

}  // namespace tarvon::py
