/* The raw Redis job cycle, the reference of bench/redis_worker_bench.py: what any queue on this server pays per job
 * at least. Jobs are JSON-like documents at "<prefix>job:<n>" with their ids in a due-time sorted set; one Lua script
 * claims up to --batch due jobs (moved to a running set, each document read), another completes the batch (each
 * document moved to a done key, the running entry dropped). One connection, one claim and one complete call per
 * batch, until every job is done. Prints one line: "raw batch=<b> jobs=<n> secs=<s> jobs_per_sec=<r>".
 * With BACKLOG, that many jobs not due yet (documents and due entries after every due one) sit in the same set
 * throughout: the bare cost of a backlog a claim by due time never reads.
 *
 * Build: cc -O2 -o redis_raw_cycle bench/redis_raw_cycle.c -lhiredis
 * Usage: redis_raw_cycle HOST PORT DB JOBS BATCH [BACKLOG]
 * The database is the caller's own: the keys under "rawbench:" are deleted first and at the end. */
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static const char *claim_lua =
    "local ids = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, tonumber(ARGV[2]))\n"
    "local out = {}\n"
    "for i, id in ipairs(ids) do\n"
    "  redis.call('ZREM', KEYS[1], id)\n"
    "  redis.call('SADD', KEYS[2], id)\n"
    "  out[i] = redis.call('GET', ARGV[3] .. id)\n"
    "end\n"
    "return out\n";

static const char *complete_lua =
    "for i = 2, #ARGV do\n"
    "  local id = ARGV[i]\n"
    "  local doc = redis.call('GET', ARGV[1] .. id)\n"
    "  redis.call('DEL', ARGV[1] .. id)\n"
    "  redis.call('SET', ARGV[1] .. 'done:' .. id, doc)\n"
    "  redis.call('SREM', KEYS[1], id)\n"
    "end\n"
    "return #ARGV - 1\n";

static double now_secs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static redisReply *must(redisContext *c, redisReply *r) {
  if (r == NULL || r->type == REDIS_REPLY_ERROR) {
    fprintf(stderr, "redis_raw_cycle: %s\n", r ? r->str : c->errstr);
    exit(1);
  }
  return r;
}

static void drop_keys(redisContext *c) {
  freeReplyObject(must(c, redisCommand(c, "EVAL %s 0",
                                       "local n = 0 local cursor = '0' repeat "
                                       "local page = redis.call('SCAN', cursor, 'MATCH', 'rawbench:*', 'COUNT', 1000) "
                                       "cursor = page[1] for _, k in ipairs(page[2]) do redis.call('DEL', k) n = n + 1 end "
                                       "until cursor == '0' return n")));
}

int main(int argc, char **argv) {
  if (argc != 6 && argc != 7) {
    fprintf(stderr, "usage: redis_raw_cycle HOST PORT DB JOBS BATCH [BACKLOG]\n");
    return 2;
  }
  const int jobs = atoi(argv[4]);
  const int batch = atoi(argv[5]);
  const int backlog = argc == 7 ? atoi(argv[6]) : 0;
  redisContext *c = redisConnect(argv[1], atoi(argv[2]));
  if (c == NULL || c->err) {
    fprintf(stderr, "redis_raw_cycle: cannot connect: %s\n", c ? c->errstr : "no memory");
    return 1;
  }
  freeReplyObject(must(c, redisCommand(c, "SELECT %s", argv[3])));
  drop_keys(c);
  char sha_claim[64], sha_complete[64];
  redisReply *r = must(c, redisCommand(c, "SCRIPT LOAD %s", claim_lua));
  snprintf(sha_claim, sizeof sha_claim, "%s", r->str);
  freeReplyObject(r);
  r = must(c, redisCommand(c, "SCRIPT LOAD %s", complete_lua));
  snprintf(sha_complete, sizeof sha_complete, "%s", r->str);
  freeReplyObject(r);

  /* The jobs: one document and one due entry per job, pipelined; then the backlog, due after all of them. */
  char id[32], key[64], doc[256];
  for (int i = 0; i < jobs + backlog; ++i) {
    snprintf(id, sizeof id, "%08d", i);
    snprintf(key, sizeof key, "rawbench:job:%s", id);
    snprintf(doc, sizeof doc,
             "{\"id\":\"%s\",\"queue\":\"default\",\"task_name\":\"noop\",\"payload\":[128,5,93],"
             "\"status\":\"Pending\",\"retry_count\":0}",
             id);
    redisAppendCommand(c, "SET %s %s", key, doc);
    redisAppendCommand(c, "ZADD rawbench:queue %d %s", i, id);
  }
  for (int i = 0; i < 2 * (jobs + backlog); ++i) {
    void *reply = NULL;
    if (redisGetReply(c, &reply) != REDIS_OK) {
      fprintf(stderr, "redis_raw_cycle: %s\n", c->errstr);
      return 1;
    }
    freeReplyObject(must(c, reply));
  }

  const char **args = malloc(sizeof(char *) * (batch + 8));
  size_t *lens = malloc(sizeof(size_t) * (batch + 8));
  char(*ids)[32] = malloc(sizeof(*ids) * batch);
  char batch_text[16];
  snprintf(batch_text, sizeof batch_text, "%d", batch);
  char due_text[16];
  snprintf(due_text, sizeof due_text, "%d", jobs - 1);
  const double start = now_secs();
  int done = 0;
  while (done < jobs) {
    r = must(c, redisCommand(c, "EVALSHA %s 2 rawbench:queue rawbench:running %s %s rawbench:job:", sha_claim,
                             due_text, batch_text));
    const int got = (int)r->elements;
    for (int i = 0; i < got; ++i) {
      /* The id is in the document: "{"id":"<id>",... */
      const char *s = r->element[i]->str;
      snprintf(ids[i], sizeof ids[i], "%.8s", s + 7);
    }
    freeReplyObject(r);
    if (got == 0) break;
    int n = 0;
    args[n] = "EVALSHA", lens[n++] = 7;
    args[n] = sha_complete, lens[n++] = strlen(sha_complete);
    args[n] = "1", lens[n++] = 1;
    args[n] = "rawbench:running", lens[n++] = strlen("rawbench:running");
    args[n] = "rawbench:job:", lens[n++] = strlen("rawbench:job:");
    for (int i = 0; i < got; ++i) args[n] = ids[i], lens[n++] = strlen(ids[i]);
    freeReplyObject(must(c, redisCommandArgv(c, n, args, lens)));
    done += got;
  }
  const double secs = now_secs() - start;
  printf("raw batch=%d jobs=%d secs=%.3f jobs_per_sec=%.0f\n", batch, done, secs, done / secs);
  drop_keys(c);
  free(args);
  free(lens);
  free(ids);
  redisFree(c);
  return done == jobs ? 0 : 1;
}
