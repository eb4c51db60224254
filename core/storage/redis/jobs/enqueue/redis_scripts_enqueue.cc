/*
 * Turns each enqueue, unique-key, debounce and batch call into the ordered keys and arguments its
 * Lua script reads. The small calls write their fields in a fixed order and reuse the packers of
 * the new job's keys, its arguments and the debounce scan, so one change there moves positions in
 * several scripts. The batch call instead sends everything as arguments: a mode, counts, then
 * lists whose bounds those counts give. Its jobs are folded into numbered forms and runs on the
 * way. Nothing here talks to the server; the results are argument lists or finished EVALSHA
 * commands.
 */
#include "core/storage/redis/jobs/enqueue/redis_scripts_enqueue.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/base/text_forms.h"
#include "core/records/topic_origin.h"
#include "core/storage/redis/topics/redis_topic_keys.h"

namespace tarvon {

namespace redis_lua {
// Each script() below passes one of these as a template argument. Without extern, a const object
// at namespace scope would be local to this file and not the one defined elsewhere.
extern const LuaFile enqueue, unique_lookup, unique_release, debounce_lookup, debounce_insert, debounce_slide,
    store_batch;
}  // namespace redis_lua

namespace {

constexpr std::string_view kPending = "Pending";
constexpr std::string_view kRunning = "Running";

}  // namespace

void NewJobKeys::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("pending", pending);
  out.key("by_queue", by_queue);
  out.key("by_task", by_task);
  out.key("all", all);
  out.key("by_ns", by_ns);
  out.key_if("backlog?", backlog);
}

NewJobKeys new_job_keys(const RedisKeys& k, const Job& job) {
  NewJobKeys keys{.job = k.job(job.id),
                  .pending = k.status_set(JobStatus::Pending),
                  .by_queue = k.jobs_by_queue(job.queue),
                  .by_task = k.jobs_by_task(job.task_name),
                  .all = k.jobs_all(),
                  .by_ns = k.namespace_index_key(job.ns),
                  .backlog = std::nullopt};
  // Only a job whose notes yield a topic origin gets a backlog key, so the number of keys after
  // the first varies from job to job.
  if (auto origin = extract_topic_origin(job.notes)) {
    keys.backlog = TopicKeys(k).backlog(origin->topic, origin->subscription, "pending");
  }
  return keys;
}

// EnqueueCall and DebounceInsertCall both place this block in the middle of their arguments:
// adding, dropping or moving a line here shifts all that follows it in both scripts.
void NewJobArgs::pack(ScriptArgs& out) const {
  out.arg("wake_channel", wake_channel);
  out.arg("wake_payload", wake_payload);
  out.arg("archived_prefix", archived_prefix);
  pack_ns(out, ns);
  out.arg("running_backlog", running_backlog);
  out.arg("now", now);
  // No expiry goes as an empty argument, which keeps it apart from an expiry of 0, sent as "0".
  out.arg("expires_at", expires_at ? format_i64_decimal(*expires_at) : "");
  out.arg("prefix", prefix);
  out.arg("linking_mark", linking_mark);
}

// Three strings per dependency, in the order of `deps`, with duplicates kept: two dependencies
// give six strings, and the packers' dep_count divides that back to 2.
std::vector<std::string> dependency_triples(const RedisKeys& k, const Job& job, const std::vector<std::string>& deps) {
  std::vector<std::string> out;
  for (const std::string& d : deps) {
    out.push_back(k.job_depends_on(job.id));
    out.push_back(d);
    out.push_back(k.job_dependents(d));
  }
  return out;
}

const StoreScript& EnqueueCall::script() {
  return store_script<redis_lua::enqueue>();
}

void EnqueueCall::pack(ScriptArgs& out) const {
  out.key("unique_entry", unique_entry);
  job_keys.pack(out);
  out.key_if("debounce?", debounce);
  // The backlog before it is optional, so the debounce key has no fixed position and the script is
  // told it. Read right after the key is added, the key count is its position from 1: the unique
  // entry, six job keys and no backlog make it 8, a backlog 9. 0 means no debounce key. A key
  // added between the two lines would make the slot wrong.
  const int64_t debounce_slot = debounce ? static_cast<int64_t>(out.keys().size()) : 0;
  out.arg("id", id);
  out.arg("document", document);
  out.arg("created_at", created_at);
  out.arg("dep_count", static_cast<int64_t>(deps.size() / 3));
  out.arg("job_prefix", job_prefix);
  out.arg("pending_word", std::string(kPending));
  out.arg("running_word", std::string(kRunning));
  out.arg("debounce_slot", debounce_slot);
  new_job.pack(out);
  out.arg("holder_doc", holder_doc);
  out.arg("holder_command_count", static_cast<int64_t>(holder_commands.size()));
  out.list("deps...", deps);
  out.commands("holder_commands...", holder_commands);
}

const StoreScript& UniqueLookupCall::script() {
  return store_script<redis_lua::unique_lookup>();
}

void UniqueLookupCall::pack(ScriptArgs& out) const {
  out.key("unique_entry", unique_entry);
  out.arg("job_prefix", job_prefix);
  out.arg("pending_word", std::string(kPending));
  out.arg("running_word", std::string(kRunning));
}

const StoreScript& UniqueReleaseCall::script() { return store_script<redis_lua::unique_release>(); }

// Keys and ids are paired by position alone, so both lists must have the same length and order;
// nothing here compares them.
void UniqueReleaseCall::pack(ScriptArgs& out) const {
  out.key_list("entries...", entries);
  out.list("ids...", ids);
}

void DebounceScan::pack(ScriptArgs& out) const {
  out.arg("job_prefix", job_prefix);
  out.arg("claim_prefix", claim_prefix);
  out.arg("pending_word", std::string(kPending));
  out.arg("scan_width", width);
}

DebounceScan debounce_scan(const RedisKeys& k) {
  // The width repeats the default in the struct, so a change to one alone leaves the other at 8.
  return {.job_prefix = k.make_key({"job", ""}), .claim_prefix = k.make_key({"exec_claim", ""}), .width = 8};
}

const StoreScript& DebounceLookupCall::script() {
  return store_script<redis_lua::debounce_lookup>();
}

void DebounceLookupCall::pack(ScriptArgs& out) const {
  out.key("debounce_index", index);
  scan.pack(out);
}

const StoreScript& DebounceInsertCall::script() {
  return store_script<redis_lua::debounce_insert>();
}

void DebounceInsertCall::pack(ScriptArgs& out) const {
  out.key("debounce_index", index);
  job_keys.pack(out);
  scan.pack(out);
  out.arg("id", id);
  out.arg("document", document);
  out.arg("created_at", created_at);
  out.arg("dep_count", static_cast<int64_t>(deps.size() / 3));
  // -1 stands for no cap, so that a cap of 0 remains a cap.
  out.arg("max_pending", max_pending.value_or(-1));
  new_job.pack(out);
  out.list("deps...", deps);
}

const StoreScript& DebounceSlideCall::script() {
  return store_script<redis_lua::debounce_slide>();
}

void DebounceSlideCall::pack(ScriptArgs& out) const {
  out.key("job", job);
  out.key("exec_claim", exec_claim);
  out.arg("id", id);
  out.arg("read_document", read_document);
  out.arg("new_document", new_document);
  out.arg("wake_channel", wake_channel);
  out.arg("scheduled_at", scheduled_at);
  out.arg("now", now);
  out.arg("prefix", prefix);
}

const StoreScript& StoreBatchCall::script() {
  return store_script<redis_lua::store_batch>();
}

// Copies the commands whole in either mode, and leaves this call intact for another use;
// check_evalsha and take_evalsha build the leaner forms.
void StoreBatchCall::pack(ScriptArgs& out) const {
  pack_head(out, check ? "check" : "write", commands.size());
  out.commands("commands...", commands);
}

RedisCommand StoreBatchCall::check_evalsha() const {
  std::vector<RedisCommand> read;
  read.reserve(commands.size());
  for (const RedisCommand& c : commands) {
    RedisCommand named;
    named.reserve(2);
    // The min keeps the range inside a command of fewer than two words.
    named.insert(named.end(), c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(c.size(), 2)));
    read.push_back(std::move(named));
  }
  // The "0" is EVALSHA's key count: the script gets no KEYS, and key names travel among its
  // arguments. Each shortened command needs room for at most three words, its length and the two
  // kept.
  ScriptArgs out({"EVALSHA", script().sha(), "0"}, head_words(true) + 3 * read.size());
  pack_head(out, "check", read.size());
  out.commands("commands...", std::move(read));
  return std::move(out).take_args();
}

// Only the commands are moved out; the other fields are copied by pack_head. The room and the
// command count must be taken before that move, which leaves `commands` without its contents.
RedisCommand StoreBatchCall::take_evalsha(bool alone) && {
  size_t words = head_words(alone);
  for (const RedisCommand& c : commands) words += 1 + c.size();
  ScriptArgs out({"EVALSHA", script().sha(), "0"}, words);
  pack_head(out, alone ? "both" : "write", commands.size());
  out.commands("commands...", std::move(commands));
  return std::move(out).take_args();
}

size_t StoreBatchCall::head_words(bool checks) const {
  size_t words = 25 + (checks ? fresh.size() + uniques.size() : 0) + staged.size() + id_sets.size() + links.size() +
                 5 * places.size();
  for (const StoreBatchPlace& p : places) words += 4 + p.waits.size();  // at most: a run of one
  return words;
}

void StoreBatchCall::pack_head(ScriptArgs& out, std::string_view mode, size_t command_count) const {
  out.arg("mode", std::string(mode));
  out.arg("verdict", verdict);
  out.arg("prefix", prefix);
  out.arg("now", now);
  out.arg("job_prefix", job_prefix);
  out.arg("archived_prefix", archived_prefix);
  out.arg("pending_word", std::string(kPending));
  out.arg("running_word", std::string(kRunning));
  // Only the checks read the ids the caller chose and the unique entries,
  // and only the writes the dependencies a job waits for.
  static const std::vector<std::string> kNoIds;
  // Mode "both" checks too, so it sends the ids and entries as "check" does. Both branches are
  // const lvalues, so the references bind without copying a list.
  const std::vector<std::string>& ids = mode == "write" ? kNoIds : fresh;
  const std::vector<std::string>& entries = mode == "write" ? kNoIds : uniques;
  out.arg("fresh_count", static_cast<int64_t>(ids.size()));
  // Whole triples are assumed: seven strings would be counted as 2 while the list below still sent
  // all seven, and the lists after it would be read out of step.
  out.arg("unique_count", static_cast<int64_t>(entries.size() / 3));
  out.arg("staged_count", static_cast<int64_t>(staged.size() / 2));
  // A slice's jobs mostly share their namespace, queue, task and priority:
  // each such form is sent once, and the jobs as runs of one form and one
  // time that wait for nothing (or a run of one job and its waits): the
  // run's form number (from 1), time, job count and wait count, then its
  // ids and its waits.
  std::vector<std::string> forms;
  // The views point into `places`, which must not change while the map lives. The leading bool
  // keeps a job without a namespace apart from one whose namespace is empty.
  std::map<std::tuple<bool, std::string_view, std::string_view, std::string_view, int32_t>, size_t> numbered;
  std::vector<std::string> packed_places;
  packed_places.reserve(4 + places.size());
  size_t run_count_at = 0, run_form = 0;
  int64_t run_time = 0, run_jobs = 0;
  bool run_open = false;
  // Writes the final job count over the "1" put down when the run began. The slot is kept as an
  // index because the vector may reallocate as it grows. With no places there is no run and
  // nothing is written.
  auto close_run = [&] {
    if (run_jobs > 0) packed_places[run_count_at] = format_i64_decimal(run_jobs);
  };
  for (const StoreBatchPlace& p : places) {
    const PendingPlace& at = p.place;
    // The size is read before the insertion, so the first form gets 1, the next new one 2; a known
    // form keeps its number.
    auto [found, fresh_form] = numbered.try_emplace(
        {at.ns.has_value(), at.ns ? std::string_view(*at.ns) : std::string_view(), at.queue, at.task, at.priority},
        numbered.size() + 1);
    if (fresh_form) {
      forms.push_back(at.ns ? "1" : "0");
      forms.push_back(at.ns.value_or(""));
      forms.push_back(at.queue);
      forms.push_back(at.task);
      forms.push_back(format_i64_decimal(at.priority));
    }
    const size_t form = found->second;
    // Only the run just before is compared, so the jobs keep their order, and a form or time that
    // comes back later opens a new run. Jobs a and b of form 1 at time 100, then c of the same
    // form and time waiting for d, pack as 1 100 2 0 a b, then 1 100 1 1 c d.
    if (run_open && p.waits.empty() && form == run_form && at.scheduled_at == run_time) {
      ++run_jobs;
      packed_places.push_back(p.id);
      continue;
    }
    close_run();
    packed_places.push_back(format_i64_decimal(static_cast<int64_t>(form)));
    packed_places.push_back(format_i64_decimal(at.scheduled_at));
    run_count_at = packed_places.size();
    packed_places.push_back("1");
    // A check sends a wait count of 0 and no waits, yet the run is still closed to others below by
    // the job's real waits, so the runs split alike in each mode.
    const std::vector<std::string>& waits = mode == "check" ? kNoIds : p.waits;
    packed_places.push_back(format_i64_decimal(static_cast<int64_t>(waits.size())));
    packed_places.push_back(p.id);
    packed_places.insert(packed_places.end(), waits.begin(), waits.end());
    run_open = p.waits.empty();
    run_form = form;
    run_time = at.scheduled_at;
    run_jobs = 1;
  }
  // The last run has no successor to close it, so its count is filled in here, before the list is
  // sent.
  close_run();
  out.arg("form_count", static_cast<int64_t>(forms.size() / 5));
  out.arg("id_set_count", static_cast<int64_t>(id_sets.size()));
  out.arg("set_arg_count", static_cast<int64_t>(id_sets.size() + links.size()));
  // Counts jobs, not runs: the example of a, b and c gives 3 here and 12 for the next argument,
  // the length of the packed list.
  out.arg("place_count", static_cast<int64_t>(places.size()));
  out.arg("place_arg_count", static_cast<int64_t>(packed_places.size()));
  out.arg("command_count", static_cast<int64_t>(command_count));
  out.list("fresh...", ids);
  out.list("uniques...", entries);
  out.list("staged...", staged);
  out.list("forms...", std::move(forms));
  std::vector<std::string> sets;
  sets.reserve(id_sets.size() + links.size());
  // The id sets must come first: id_set_count marks where they end and the links begin within
  // set_arg_count.
  sets.insert(sets.end(), id_sets.begin(), id_sets.end());
  sets.insert(sets.end(), links.begin(), links.end());
  out.list("sets...", std::move(sets));
  out.list("places...", std::move(packed_places));
}

}  // namespace tarvon
