#include "core/storage/redis/jobs/enqueue/batch_slices.h"

#include <iterator>
#include <optional>
#include <set>
#include <string_view>

#include "core/base/text_forms.h"
#include "core/storage/redis/jobs/job_document.h"
#include "core/storage/redis/jobs/redis_job_writes.h"
#include "core/storage/redis/jobs/redis_scripts_jobs.h"

namespace tarvon::redis_batch {
namespace {

// Appends `entries` to `out` with the single-member SADD and ZADD commands
// of one key merged into one command, and the plain SET commands into one
// MSET: every job of a batch enters the same indexes, and one add per index
// instead of one per job spares the server most of its calls. The script
// sends a merged command in windows (run_packed_commands.lua). New members'
// adds commute with each other and with what else the new jobs write, and
// each key a SET names (a new job's document, the unique entry it takes) is
// written by nothing else of the batch's entries, so only the command count
// changes.
void append_merged_adds(std::vector<RedisCommand> entries, std::vector<RedisCommand>& out) {
  std::optional<size_t> mset;  // the MSET in `out` the SETs go to
  std::map<std::pair<std::string, std::string>, size_t> merged;  // (command, key) -> its merged add in `out`
  for (RedisCommand& c : entries) {
    if (c.size() == 3 && c[0] == "SET") {
      if (!mset) {
        mset = out.size();
        out.push_back({"MSET"});
      }
      std::move(c.begin() + 1, c.end(), std::back_inserter(out[*mset]));
      continue;
    }
    const bool add = (c.size() == 3 && c[0] == "SADD") || (c.size() == 4 && c[0] == "ZADD");
    if (!add) {
      out.push_back(std::move(c));
      continue;
    }
    auto [at, first] = merged.try_emplace({c[0], c[1]}, out.size());
    if (!first) {
      std::move(c.begin() + 2, c.end(), std::back_inserter(out[at->second]));
      continue;
    }
    out.push_back(std::move(c));
  }
}

// Whether the members of a ZADD of (score, member) pairs are distinct (a
// member named twice takes its last score: such pairs keep their order).
bool distinct_members(const RedisCommand& zadd) {
  std::set<std::string_view> seen;
  for (size_t i = 3; i < zadd.size(); i += 2) {
    if (!seen.insert(zadd[i]).second) return false;
  }
  return true;
}

// Moves the commands of the slice's new jobs that add its ids to sets out
// of the call's packed commands, in forms that send each id once: each
// merged SADD whose members are the slice's placed ids, in their order (the
// status set and indexes every job of a uniform slice enters), to the id
// sets, and each run of single SADDs of one member to many sets (a job's
// links to its dependencies) to the links. The script runs both after the
// packed commands: only adds of new members to sets that nothing else of
// the new jobs' entries writes, so a slice that also ends an expired
// holder (commands of another job) keeps its commands as they are.
void gather_id_adds(StoreBatchCall& call, bool holder_ends) {
  const std::vector<StoreBatchPlace>& places = call.places;
  if (holder_ends) return;
  auto only_ids = [&](const RedisCommand& c) {
    if (places.empty() || c.size() != places.size() + 2 || c[0] != "SADD") return false;
    for (size_t i = 0; i < places.size(); ++i) {
      if (c[i + 2] != places[i].id) return false;
    }
    return true;
  };
  auto single = [](const RedisCommand& c) { return c.size() == 3 && c[0] == "SADD"; };
  std::vector<RedisCommand> kept;
  kept.reserve(call.commands.size());
  for (size_t i = 0; i < call.commands.size();) {
    RedisCommand& c = call.commands[i];
    if (only_ids(c)) {
      call.id_sets.push_back(std::move(c[1]));
      ++i;
      continue;
    }
    size_t end = i;
    while (end < call.commands.size() && single(call.commands[end]) && call.commands[end][2] == c[2]) ++end;
    if (single(c) && end - i > 1) {
      call.links.push_back(c[2]);
      call.links.push_back(format_i64_decimal(static_cast<int64_t>(end - i)));
      for (size_t k = i; k < end; ++k) call.links.push_back(std::move(call.commands[k][1]));
      i = end;
      continue;
    }
    // A merged ZADD's pairs go last first: the jobs mostly rise in id
    // (and share their score), and a sorted set that is new or small (a
    // list on the server until it holds 128 members) takes a member below
    // all it holds at its head, one above them after reading them all.
    if (c[0] == "ZADD" && c.size() > 4 && c.size() % 2 == 0 && distinct_members(c)) {
      for (size_t lo = 2, hi = c.size() - 2; lo < hi; lo += 2, hi -= 2) {
        std::swap(c[lo], c[hi]);
        std::swap(c[lo + 1], c[hi + 1]);
      }
    }
    kept.push_back(std::move(c));
    ++i;
  }
  call.commands = std::move(kept);
}

}  // namespace

void BatchSlices::Slice::add(RedisCommand c, bool entry, size_t unwritten_bytes) {
  words += c.size();
  bytes += unwritten_bytes;
  for (const std::string& w : c) bytes += w.size();
  (entry ? entries : call.commands).push_back(std::move(c));
}

void BatchSlices::restart() {
  at_ = 0;
  phase_ = Phase::HolderEnds;
  held_ = 0;
  taken_ = 0;
  mine_.clear();
}

void BatchSlices::finish_job() {
  ++at_;
  phase_ = Phase::HolderEnds;
  held_ = 0;
  taken_ = 0;
  mine_.clear();
}

const JudgedDependencies* BatchSlices::judged_deps() const {
  auto d = j_.deps.find(at_);
  return d == j_.deps.end() ? nullptr : &d->second;
}

bool BatchSlices::next() {
  if (at_ >= batch_.jobs.size()) return false;
  slice_ = Slice{};
  slice_.call.verdict = head_.verdict;
  slice_.call.prefix = head_.prefix;
  slice_.call.now = head_.now;
  slice_.call.job_prefix = head_.job_prefix;
  slice_.call.archived_prefix = head_.archived_prefix;
  while (at_ < batch_.jobs.size()) {
    if (!step()) return true;
  }
  return true;
}

bool BatchSlices::step() {
  switch (phase_) {
    case Phase::HolderEnds:
      return holder_ends();
    case Phase::Check:
      return check();
    case Phase::Entries:
      return entries();
  }
  return false;
}

bool BatchSlices::holder_ends() {
  auto ends = j_.holder_ends.find(at_);
  if (ends != j_.holder_ends.end() && held_ < ends->second.size()) {
    if (full()) return false;
    slice_.add(ends->second[held_++], false, 0);
    return true;
  }
  phase_ = Phase::Check;
  return true;
}

bool BatchSlices::check() {
  if (full() || slice_.jobs >= limits_.jobs) return false;
  ++slice_.jobs;
  if (auto c = j_.unique_checks.find(at_); c != j_.unique_checks.end()) {
    for (const std::string& w : c->second) slice_.bytes += w.size();
    slice_.words += c->second.size();
    slice_.call.uniques.insert(slice_.call.uniques.end(), c->second.begin(), c->second.end());
  }
  if (j_.answers[at_]) {
    finish_job();
    return true;
  }
  const Job& job = batch_.jobs[at_];
  const Planned& p = batch_.planned[at_];
  if (p.preset_id) slice_.call.fresh.push_back(job.id);
  if (!p.staged.empty()) {
    slice_.call.staged.push_back(p.staged);
    slice_.call.staged.push_back(k_.job(job.id));
  }
  const JudgedDependencies* deps = judged_deps();
  static const std::string kUnwritten;
  mine_.clear();
  append_new_job_entries(k_, job, p.staged.empty() ? &kUnwritten : nullptr, deps != nullptr ? deps->edges : kNone,
                         mine_, deps != nullptr && !deps->ahead.empty());
  taken_ = 0;
  phase_ = Phase::Entries;
  return true;
}

bool BatchSlices::entries() {
  const Planned& p = batch_.planned[at_];
  if (taken_ < mine_.size()) {
    if (full()) return false;
    // The document's SET comes first; its text is written with the call's writes.
    const bool document = taken_ == 0 && p.staged.empty();
    if (document) slice_.documents.emplace_back(slice_.entries.size(), at_);
    slice_.add(std::move(mine_[taken_++]), true, document ? p.document_bytes : 0);
    return true;
  }
  const JudgedDependencies* deps = judged_deps();
  const Job& job = batch_.jobs[at_];
  slice_.call.places.push_back(
      {.id = job.id, .place = pending_place(job), .waits = deps != nullptr ? deps->waits_for : kNone});
  finish_job();
  return true;
}

StoreBatchCall BatchSlices::take(Mode mode) {
  if (mode != Mode::Check) {
    for (const auto& [entry, job] : slice_.documents) {
      const std::string& kept = batch_.planned[job].document;
      slice_.entries[entry][2] = kept.empty() ? write_job_fields(batch_.jobs[job]) : kept;
    }
  }
  const bool holder_ends = !slice_.call.commands.empty();
  append_merged_adds(std::move(slice_.entries), slice_.call.commands);
  slice_.entries = {};
  gather_id_adds(slice_.call, holder_ends);
  return std::move(slice_.call);
}

RedisCommand BatchSlices::call(Mode mode) {
  StoreBatchCall made = take(mode);
  if (mode == Mode::Check) return made.check_evalsha();
  return std::move(made).take_evalsha(mode == Mode::Alone);
}

}  // namespace tarvon::redis_batch
