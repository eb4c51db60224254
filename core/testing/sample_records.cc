/*
 * Builds records from fixed literals and the caller's arguments, with no clock or randomness, so
 * two calls with the same arguments give equal contents. The fuller builders for jobs, periodic
 * tasks and subscriptions start from a smaller one and add to it, so a change to the smaller
 * builder also reaches the records built on it. Members that a builder does not assign keep the
 * defaults of their record type.
 */
#include "core/testing/sample_records.h"

#include <utility>

namespace tarvon::testing {

// `at` fills both times, so the job is due the moment it is created.
Job minimal_job(std::string id, std::string queue, std::string task, int64_t at) {
  Job j;
  j.id = std::move(id);
  j.queue = std::move(queue);
  j.task_name = std::move(task);
  j.created_at = at;
  j.scheduled_at = at;
  return j;
}

// The id stays unassigned, so jobs from this builder cannot be told apart by it.
Job due_job(std::string queue, std::optional<std::string> ns, int64_t scheduled_at) {
  Job j;
  j.queue = std::move(queue);
  j.ns = std::move(ns);
  j.scheduled_at = scheduled_at;
  return j;
}

Job bare_job() {
  Job j = minimal_job("0190a6e0-0000-7000-8000-000000000001", "default", "t", 1700000000000);
  j.max_retries = 3;
  j.timeout_ms = 300000;
  return j;
}

Job inserted_job(std::string id) {
  Job j;
  j.id = std::move(id);
  j.queue = "emails";
  j.task_name = "send";
  // The length is given because the first byte is NUL: built from the bare literal, the string
  // would end there and be empty. The five bytes are 00, ff and the letters p, a, y.
  j.payload = std::string("\x00\xffpay", 5);
  j.priority = -7;
  // The times differ in their last digits, so a swap of two of them shows: created at ...0123, due
  // at ...0456, expiring at ...9999.
  j.created_at = 1700000000123;
  j.scheduled_at = 1700000000456;
  j.retry_count = 2;
  j.max_retries = 5;
  j.timeout_ms = 30000;
  j.unique_key = "uk";
  j.metadata = R"({"m":1})";
  j.notes = R"({"n":2})";
  j.cancel_requested = true;
  j.expires_at = 1700000009999;
  j.result_ttl_ms = 60000;
  j.ns = "tenant";
  j.has_deps = true;
  j.debounce_key = "dk";
  j.enqueued_by = "alice";
  return j;
}

// Sets completion members while the status stays Running, because the aim is to fill the members
// rather than to show one moment of a job's life. The times still run in order: due at ...0456,
// started at ...0500, completed at ...0600.
Job every_member_job(std::string id) {
  Job j = inserted_job(std::move(id));
  j.status = JobStatus::Running;
  j.started_at = 1700000000500;
  j.completed_at = 1700000000600;
  // The explicit length keeps the trailing NUL, which a string built from the bare literal would
  // lose: one byte, three letters and the NUL make five.
  j.result = std::string("\x01res\x00", 5);
  j.error = "boom";
  j.progress = 42;
  return j;
}

// started_at is left unassigned although the status is Running; a test that needs a start time
// sets it itself.
Job claimed_job(std::string id, std::string queue, std::string task) {
  Job j;
  j.id = std::move(id);
  j.queue = std::move(queue);
  j.task_name = std::move(task);
  j.payload = "payload";
  j.status = JobStatus::Running;
  j.scheduled_at = 1'700'000'000'000;
  return j;
}

DeadJobEntry minimal_dead_entry(std::string id, std::string original_job_id, std::string queue, std::string task,
                                int64_t failed_at) {
  DeadJobEntry e;
  e.id = std::move(id);
  e.original_job_id = std::move(original_job_id);
  e.queue = std::move(queue);
  e.task_name = std::move(task);
  e.failed_at = failed_at;
  return e;
}

// next_run is a fixed number and is not worked out from cron_expr, so the two need not agree.
PeriodicEntry bare_periodic_entry() {
  PeriodicEntry p;
  p.name = "nightly";
  p.task_name = "report";
  p.cron_expr = "0 0 2 * * *";
  p.queue = "default";
  p.enabled = true;
  p.next_run = 1700000000000;
  return p;
}

PeriodicEntry full_periodic_entry() {
  PeriodicEntry p = bare_periodic_entry();
  p.args = std::string("\x01\x00\xff", 3);
  p.kwargs = std::string();
  p.enabled = false;
  // Lies 10,000,000 ms before the next_run taken from bare_periodic_entry, so the last run stays
  // earlier than the next one.
  p.last_run = 1699990000000;
  p.timezone = "Europe/Paris";
  p.ns = "tenant";
  return p;
}

PeriodicRegistration periodic_registration(std::string name, std::string task, std::string cron, std::string queue,
                                           int64_t next_run) {
  PeriodicRegistration r;
  r.name = std::move(name);
  r.task_name = std::move(task);
  r.cron_expr = std::move(cron);
  r.queue = std::move(queue);
  r.next_run = next_run;
  return r;
}

SubEntry bare_sub_entry() {
  SubEntry s;
  s.topic = "orders";
  s.subscription_name = "billing";
  s.task_name = "bill";
  s.queue = "default";
  s.active = true;
  s.durable = true;
  s.created_at = 1700000000000;
  return s;
}

// Topic, name, task, queue and created_at come from bare_sub_entry; the number before the dash in
// the cursor equals that created_at.
SubEntry full_sub_entry() {
  SubEntry s = bare_sub_entry();
  s.durable = false;
  s.owner_worker_id = "w-1";
  s.priority = -2;
  s.max_retries = 4;
  s.timeout_ms = 90000;
  s.mode = "log";
  s.cursor = "1700000000000-3";
  return s;
}

SubscriptionRegistration log_sub(const std::string& topic, const std::string& name, TopicMode mode,
                                 int64_t created_at) {
  SubscriptionRegistration r;
  r.topic = topic;
  r.subscription_name = name;
  r.task_name = "handle";
  r.queue = "q";
  r.created_at = created_at;
  r.mode = mode;
  return r;
}

// Four of the five parameters are strings, so swapped arguments still compile; the operation comes
// before the namespace.
AuditRecord audit_record(std::string id, std::string operation, std::string ns, int64_t at_ms, std::string access) {
  AuditRecord r;
  r.id = std::move(id);
  r.ns = std::move(ns);
  r.at_ms = at_ms;
  r.principal_kind = "user";
  r.token_id = "tok";
  r.principal = "ada";
  r.operation = std::move(operation);
  r.outcome = "OK";
  r.access = std::move(access);
  return r;
}

// Takes the record by value and returns the changed copy, so a record passed as an lvalue keeps
// its own target and can serve as a base for several cases.
AuditRecord targeted_audit(AuditRecord r, std::string target) {
  r.target_kind = "job";
  r.target = std::move(target);
  return r;
}

WorkerRegistration bare_worker_registration(std::string id) {
  WorkerRegistration r;
  r.worker_id = std::move(id);
  r.queues = "default";
  r.threads = 1;
  return r;
}

// The namespace is the caller's choice and has no default, so passing nullopt leaves that one
// member absent.
WorkerRegistration full_worker_registration(std::string id, std::optional<std::string> ns) {
  WorkerRegistration r;
  r.worker_id = std::move(id);
  r.queues = "default,low";
  r.tags = "{\"zone\":\"a\"}";
  r.resources = "[\"db\"]";
  r.resource_health = "{\"db\":\"ok\"}";
  r.threads = 8;
  r.hostname = "host-1";
  r.pid = 4242;
  r.pool_type = "thread";
  r.sdk = "python";
  r.sdk_version = "3.12";
  r.registry_fingerprint = "fp";
  r.ns = std::move(ns);
  r.process_identity = "boot-1:4026531836:777";
  r.run_token = "run-1";
  return r;
}

}  // namespace tarvon::testing
