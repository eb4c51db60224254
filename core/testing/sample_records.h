// Sample records for tests that write, store or read them back: one builder
// per record shape, so a test changes only the members its case is about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records/audit.h"
#include "core/records/dead_letter.h"
#include "core/records/job.h"
#include "core/records/periodic.h"
#include "core/records/topic.h"
#include "core/storage/coord_records.h"
#include "core/storage/side_records.h"
#include "core/storage/topic_records.h"

namespace tarvon::testing {

// A pending job `id` of `queue` and `task`, created and due at `at`, with
// nothing else set: what a jobs row cannot do without.
Job minimal_job(std::string id, std::string queue = "q", std::string task = "t", int64_t at = 1);

// A job with only what wake notices are grouped and timed by: its queue,
// namespace and due time.
Job due_job(std::string queue, std::optional<std::string> ns, int64_t scheduled_at);

// A pending job with only the required members set (every optional absent,
// empty payload): the smallest job document.
Job bare_job();

// A pending job with every member the jobs insert writes set, each to a
// value of its own (times past 32 bits, a negative priority, bytes that are
// not text), so a member read from the wrong column shows.
Job inserted_job(std::string id = "job-1");

// inserted_job, running, with what the claim, a progress write and the
// completion add: every member set.
Job every_member_job(std::string id = "job-1");

// A job as a claim hands it to the scheduler: running, of `queue` and `task`,
// with a payload, due at 1'700'000'000'000 (the scheduler tests' now).
Job claimed_job(std::string id, std::string queue = "emails", std::string task = "send");

// A dead-letter entry `id` of job `original_job_id`, of `queue` and `task`,
// failed at `failed_at`, with nothing else set: what a dead-letter row
// cannot do without.
DeadJobEntry minimal_dead_entry(std::string id, std::string original_job_id, std::string queue, std::string task,
                                int64_t failed_at);

// An enabled periodic task with only the required members set.
PeriodicEntry bare_periodic_entry();
// bare_periodic_entry, disabled, with every optional member set.
PeriodicEntry full_periodic_entry();
// An enabled schedule `name` running `task` on `queue` by `cron`, next due
// at `next_run`, every optional member absent.
PeriodicRegistration periodic_registration(std::string name, std::string task, std::string cron, std::string queue,
                                           int64_t next_run);

// An active durable fanout subscription with only the required members set.
SubEntry bare_sub_entry();
// bare_sub_entry made an owned log subscription with every optional member
// set.
SubEntry full_sub_entry();

// A registration of subscription `name` to `topic`, run as task "handle"
// on queue "q", made at `created_at`.
SubscriptionRegistration log_sub(const std::string& topic, const std::string& name, TopicMode mode = TopicMode::Log,
                                 int64_t created_at = 1000);

// An audit record of `operation` by user "ada" with token "tok", answered
// "OK", without a target.
AuditRecord audit_record(std::string id, std::string operation, std::string ns = "acme",
                         int64_t at_ms = 1'700'000'000'000, std::string access = "write");
// `r` aimed at job `target`.
AuditRecord targeted_audit(AuditRecord r, std::string target);

// A worker registration of `id` serving queue "default" with one thread,
// every optional member absent.
WorkerRegistration bare_worker_registration(std::string id);
// A worker registration with every member set.
WorkerRegistration full_worker_registration(std::string id, std::optional<std::string> ns);

}  // namespace tarvon::testing
