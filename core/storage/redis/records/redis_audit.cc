// The audit log on Redis: one document per record at "audit:rec:<id>",
// indexed by time in sorted sets per namespace (the record's namespace text
// itself, not a segment): "audit:all:<ns>" every record,
// "audit:token:<ns>:<token_id>" by token, "audit:target:<ns>:<kind>:<target>"
// for records with both target fields, "audit:read:<ns>" for read accesses;
// score at_ms, member the id.
//
// An append is one script over the whole list: it first checks every key it
// would write (a document key must hold a string or nothing, an index a
// sorted set or nothing) and refuses the list before its first write when
// one does not, so a refused list leaves nothing behind; then it stores each
// record whose id is new (SET NX: the first writer of an id wins, a later
// one, in this list or another, is skipped) with its index entries.
//
// The prune takes a namespace's records with scores strictly below the
// cutoff (a record at the cutoff stays), 500 at a time, each batch removed
// with its index entries in one MULTI/EXEC, in the bounded loop of every
// purge (purge_loop.h).
#include <vector>

#include "core/base/log.h"
#include "core/base/text_forms.h"
#include "core/storage/purge_loop.h"
#include "core/storage/redis/redis_ops.h"
#include "core/storage/redis/redis_storage.h"
#include "core/storage/redis/records/redis_record_scripts.h"
#include "core/storage/redis/redis_write_step.h"

namespace tarvon {

namespace redis_lua {
extern const LuaFile audit_append;
}  // namespace redis_lua

const StoreScript& AuditAppendCall::script() { return store_script<redis_lua::audit_append>(); }

void AuditAppendCall::pack(ScriptArgs& out) const {
  out.key_list("record_keys...", keys);
  out.list("record_args...", args);
}

namespace {

using redis_ops::fail_redis;

constexpr std::string_view kAuditTarget = "tarvon_core::storage::redis_backend::audit";
constexpr int64_t kAuditPruneBatch = kPurgeBatchRows;


std::string token_index(const RedisKeys& keys, std::string_view ns, std::string_view token) {
  return keys.make_key({"audit", "token", ns, token});
}

std::string target_index(const RedisKeys& keys, std::string_view ns, std::string_view kind, std::string_view target) {
  return keys.make_key({"audit", "target", ns, kind, target});
}

// One batch of the prune over `index`: the ids below `cutoff`, removed with
// their documents and index entries; the number taken.
Result<uint64_t> prune_audit_batch(const RedisStorage& store, RedisLease& conn, const std::string& ns,
                                   const std::string& index, int64_t cutoff) {
  const RedisKeys& keys = store.keys();
  auto ids = conn.command({"ZRANGEBYSCORE", index, "-inf", "(" + format_i64_decimal(cutoff), "LIMIT", "0",
                           std::to_string(kAuditPruneBatch)});
  if (!ids) return fail_redis(ids.error());
  if (ids->size() == 0) return 0;
  RedisCommand mget = {"MGET"};
  for (size_t i = 0; i < ids->size(); ++i) mget.push_back(keys.make_key({"audit", "rec", ids->at(i).text()}));
  auto docs = conn.command(mget);
  if (!docs) return fail_redis(docs.error());
  std::vector<RedisCommand> tx;
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string id(ids->at(i).text());
    if (!docs->at(i).is_nil()) {
      if (auto record = read_record<AuditRecord>(docs->at(i).text())) {
        tx.push_back({"ZREM", token_index(keys, ns, record->token_id), id});
        if (record->target_kind && record->target) {
          tx.push_back({"ZREM", target_index(keys, ns, *record->target_kind, *record->target), id});
        }
      } else {
        log_warn(kAuditTarget, "audit purge: unreadable record " + id + ": " + record.error().message());
      }
    }
    tx.push_back({"DEL", mget[i + 1]});
    tx.push_back({"ZREM", keys.make_key({"audit", "all", ns}), id});
    tx.push_back({"ZREM", keys.make_key({"audit", "read", ns}), id});
  }
  auto exec = run_multi(store, conn, tx, {});
  if (!exec) return fail(std::move(exec.error()));
  return ids->size();
}

}  // namespace

Result<void> RedisStorage::append_audit_records(const std::vector<AuditRecord>& records) const {
  if (records.empty()) return {};
  AuditAppendCall call;
  std::vector<std::string>& keys = call.keys;
  std::vector<std::string>& args = call.args;
  keys.reserve(records.size() * 4);
  args.reserve(records.size() * 4);
  for (const AuditRecord& r : records) {
    const size_t first = keys.size();
    keys.push_back(keys_.make_key({"audit", "rec", r.id}));
    keys.push_back(keys_.make_key({"audit", "all", r.ns}));
    keys.push_back(token_index(keys_, r.ns, r.token_id));
    if (r.target_kind && r.target) keys.push_back(target_index(keys_, r.ns, *r.target_kind, *r.target));
    if (r.access == "read") keys.push_back(keys_.make_key({"audit", "read", r.ns}));
    args.push_back(std::to_string(keys.size() - first));
    args.push_back(write_record(r));
    args.push_back(format_i64_decimal(r.at_ms));
    args.push_back(r.id);
  }
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  auto reply = eval_call(*conn, call);
  if (!reply) return fail_redis(reply.error());
  return {};
}

Result<uint64_t> RedisStorage::prune_audit_log(const std::string& ns, const AuditCutoffs& cutoffs) const {
  auto conn = acquire_connection();
  if (!conn) return fail(std::move(conn.error()));
  uint64_t total = 0;
  const std::pair<std::string, int64_t> passes[] = {{keys_.make_key({"audit", "all", ns}), cutoffs.all},
                                                    {keys_.make_key({"audit", "read", ns}), cutoffs.read}};
  for (const auto& [index, cutoff] : passes) {
    auto n = purge_in_batches([&] { return prune_audit_batch(*this, *conn, ns, index, cutoff); });
    if (!n) return fail(std::move(n.error()));
    total += *n;
  }
  return total;
}

}  // namespace tarvon
