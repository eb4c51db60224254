/*
 * Turns the Redis hashes of workflow definitions, runs and nodes into records.
 * hash_reply_to_fields first copies a reply into a field map, and the read_*_fields functions then
 * pick their fields from it through HashFieldReader. An empty map means that there is no such
 * record and gives an empty optional, not an error. Otherwise the first field that is missing,
 * though required, or does not parse ends the read with its error, so a caller does not get a
 * half-filled record.
 */
#include "core/storage/redis/redis_workflow_records.h"

#include <limits>

#include "core/base/utf8_chars.h"
#include "core/records/workflow_docs.h"

namespace tarvon {
namespace {

// Why a stored integer text does not parse, in the readers' words.
std::optional<std::string_view> integer_refusal(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  // Returns nothing on success and the reason otherwise; out is written only on success. low and
  // high are inclusive, which lets one routine serve both integer widths.
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = text;
  // One sign is taken off. A lone "-" then leaves no digits and is refused below, and "--5" fails
  // on its second sign.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return "invalid digit found in string";
  // All characters are checked before any arithmetic, so a long number with a stray letter is
  // reported as an invalid digit and not as too large.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  // Accumulated towards the sign's end so that the lowest value fits.
  int64_t value = 0;
  for (char c : digits) {
    const int64_t d = c - '0';
    if (negative) {
      // Compared before multiplying, so that value * 10 cannot overflow. For int32 and
      // "-2147483648", value is -214748364 and d is 8: (low + 8) / 10 is -214748364, so the digit
      // fits. With a last digit 9 the bound is -214748363 and the number is refused.
      if (value < (low + d) / 10) return "number too small to fit in target type";
      value = value * 10 - d;
      if (value < low) return "number too small to fit in target type";
    } else {
      // The mirror of the negative case: after 214748364 a 7 is accepted for int32, as (2147483647
      // - 7) / 10 is 214748364, while an 8 lowers the bound to 214748363 and is refused.
      if (value > (high - d) / 10) return "number too large to fit in target type";
      value = value * 10 + d;
      if (value > high) return "number too large to fit in target type";
    }
  }
  out = value;
  return std::nullopt;
}

// Shows a reply inside an error message. An integer 5 gives its type name and "(5)", a status or
// error its quoted text; other types give the name alone, so stored string contents stay out of
// the message.
std::string hash_reply_notation(const ReplyView& reply) {
  std::string out(ReplyView::type_name(reply.type()));
  if (reply.type() == ReplyView::Type::Integer) return out + "(" + std::to_string(reply.integer()) + ")";
  if (reply.type() == ReplyView::Type::Status || reply.type() == ReplyView::Type::Error) {
    return out + "(\"" + std::string(reply.text()) + "\")";
  }
  return out;
}

// Field access over one hash.
class HashFieldReader {
 public:
  explicit HashFieldReader(const RedisHashFields& fields) : fields_(fields) {}

  // Returns a pointer so that an absent field (null) differs from one stored as an empty string.
  // It points into the map and is valid as long as the map keeps that entry.
  const std::string* raw(std::string_view name) const {
    auto it = fields_.find(name);
    return it == fields_.end() ? nullptr : &it->second;
  }

  Result<std::string> text(std::string_view name) const {
    const std::string* v = raw(name);
    if (!v) return fail(CoreError::serialization("missing field '" + std::string(name) + "'"));
    return as_text(name, *v);
  }

  // Only absence gives an empty optional: an empty string counts as a value, and bytes that are
  // not UTF-8 are still an error.
  Result<std::optional<std::string>> opt_text(std::string_view name) const {
    const std::string* v = raw(name);
    if (!v) return std::optional<std::string>();
    auto t = as_text(name, *v);
    if (!t) return fail(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }

  // Goes through text(), so an absent field or bad UTF-8 is reported before the number is looked
  // at.
  Result<int64_t> i64(std::string_view name) const {
    auto t = text(name);
    if (!t) return fail(std::move(t.error()));
    return parse_hash_i64(*t);
  }

  // A field that is present has to parse: an empty string here is an error and does not count as
  // unset.
  Result<std::optional<int64_t>> opt_i64(std::string_view name) const {
    const std::string* v = raw(name);
    if (!v) return std::optional<int64_t>();
    auto n = parse_hash_i64(*v);
    if (!n) return fail(std::move(n.error()));
    return std::optional<int64_t>(*n);
  }

  Result<int32_t> i32(std::string_view name) const {
    auto t = text(name);
    if (!t) return fail(std::move(t.error()));
    return parse_hash_i32(*t);
  }

  Result<std::optional<int32_t>> opt_i32(std::string_view name) const {
    const std::string* v = raw(name);
    if (!v) return std::optional<int32_t>();
    auto n = parse_hash_i32(*v);
    if (!n) return fail(std::move(n.error()));
    return std::optional<int32_t>(*n);
  }

 private:
  static Result<std::string> as_text(std::string_view name, const std::string& value) {
    if (!is_well_formed_utf8(value)) {
      return fail(CoreError::other("Incompatible type - field '" + std::string(name) + "' is not UTF-8 text"));
    }
    return value;
  }

  // A reference and not a copy, so the map must outlive the reader; the functions below keep the
  // reader local for the length of one call.
  const RedisHashFields& fields_;
};

// Reads each listed step in order into its target, stopping at the first
// failure.
#define TARVON_WF_READ_FIELD(target, expr)          \
  do {                                              \
    auto read_field_value = (expr);                 \
    if (!read_field_value) return fail(std::move(read_field_value.error())); \
    (target) = std::move(*read_field_value);        \
  } while (0)

}  // namespace

bool is_workflow_run_id(std::string_view id) {
  // Tests length and alphabet: 36 characters is the length of a hyphenated UUID text, and
  // uppercase hex digits are refused.
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

Result<RedisHashFields> hash_reply_to_fields(const ReplyView& reply) {
  RedisHashFields out;
  // Nil becomes an empty map, which the record readers take as "no such record".
  if (reply.is_nil()) return out;
  if (!reply.is_array()) {
    return fail(CoreError::serialization("unexpected HASH reply: " + hash_reply_notation(reply)));
  }
  // The array is flat, name then value: [a, 1, b, 2] gives a=1 and b=2. The i + 1 bound keeps the
  // value's index inside the array.
  for (size_t i = 0; i + 1 < reply.size(); i += 2) {
    const ReplyView name = reply.at(i);
    if (name.type() != ReplyView::Type::String && name.type() != ReplyView::Type::Status) {
      return fail(CoreError::other("Incompatible type - a hash field name is a " +
                                   std::string(ReplyView::type_name(name.type()))));
    }
    // Both texts are copied, so the map does not depend on the reply's lifetime. If a name comes
    // twice, the later value wins.
    out.insert_or_assign(std::string(name.text()), std::string(reply.at(i + 1).text()));
  }
  return out;
}

Result<int32_t> parse_hash_i32(std::string_view text) {
  int64_t value = 0;
  if (auto refusal = integer_refusal(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                     value)) {
    return fail(CoreError::serialization("invalid i32 '" + std::string(text) + "': " + std::string(*refusal)));
  }
  // The cast loses nothing, as integer_refusal has already held the value within int32;
  // "2147483648" was refused above.
  return static_cast<int32_t>(value);
}

Result<int64_t> parse_hash_i64(std::string_view text) {
  int64_t value = 0;
  if (auto refusal = integer_refusal(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                     value)) {
    return fail(CoreError::serialization("invalid i64 '" + std::string(text) + "': " + std::string(*refusal)));
  }
  return value;
}

Result<std::optional<WorkflowDefinition>> read_definition_fields(const RedisHashFields& fields) {
  if (fields.empty()) return std::optional<WorkflowDefinition>();
  const HashFieldReader r(fields);
  WorkflowDefinition d;
  std::string steps_text;
  TARVON_WF_READ_FIELD(d.id, r.text("id"));
  TARVON_WF_READ_FIELD(d.name, r.text("name"));
  TARVON_WF_READ_FIELD(d.version, r.i32("version"));
  // Read with raw() and not text(), so dag_data may hold bytes that are not UTF-8; it still has to
  // be present.
  const std::string* dag = r.raw("dag_data");
  if (!dag) return fail(CoreError::serialization("missing field 'dag_data'"));
  d.dag_data = *dag;
  TARVON_WF_READ_FIELD(steps_text, r.text("step_metadata"));
  TARVON_WF_READ_FIELD(d.created_at, r.i64("created_at"));
  // Decoded after the plain fields, so a missing created_at is reported ahead of malformed step
  // metadata.
  auto steps = read_step_metadata_map(steps_text);
  if (!steps) return fail(CoreError::serialization("invalid workflow_definitions.step_metadata: " + steps.error()));
  d.step_metadata = std::move(*steps);
  return std::optional<WorkflowDefinition>(std::move(d));
}

Result<std::optional<WorkflowRun>> read_run_fields(const RedisHashFields& fields,
                                                   const std::optional<std::string>& ns) {
  if (fields.empty()) return std::optional<WorkflowRun>();
  const HashFieldReader r(fields);
  // Checked before the other fields, so a run of another namespace answers as absent even when the
  // rest of its hash would not read. A run stored without a namespace does not match a given one
  // either; without ns there is no check.
  if (ns) {
    std::optional<std::string> stored;
    TARVON_WF_READ_FIELD(stored, r.opt_text("namespace"));
    if (stored != ns) return std::optional<WorkflowRun>();
  }
  WorkflowRun run;
  std::string state;
  TARVON_WF_READ_FIELD(run.id, r.text("id"));
  TARVON_WF_READ_FIELD(run.definition_id, r.text("definition_id"));
  TARVON_WF_READ_FIELD(run.params, r.opt_text("params"));
  TARVON_WF_READ_FIELD(state, r.text("state"));
  TARVON_WF_READ_FIELD(run.started_at, r.opt_i64("started_at"));
  TARVON_WF_READ_FIELD(run.completed_at, r.opt_i64("completed_at"));
  TARVON_WF_READ_FIELD(run.error, r.opt_text("error"));
  TARVON_WF_READ_FIELD(run.parent_run_id, r.opt_text("parent_run_id"));
  TARVON_WF_READ_FIELD(run.parent_node_name, r.opt_text("parent_node_name"));
  TARVON_WF_READ_FIELD(run.created_at, r.i64("created_at"));
  TARVON_WF_READ_FIELD(run.traceparent, r.opt_text("traceparent"));
  TARVON_WF_READ_FIELD(run.tracestate, r.opt_text("tracestate"));
  // The state is read as text first and mapped here, once every field has been read.
  run.state = stored_run_state(state);
  return std::optional<WorkflowRun>(std::move(run));
}

Result<std::optional<WorkflowNode>> read_node_fields(const RedisHashFields& fields) {
  if (fields.empty()) return std::optional<WorkflowNode>();
  const HashFieldReader r(fields);
  WorkflowNode node;
  std::string status;
  // Only id, run_id, node_name and status have to be present; a node that has not started may lack
  // the other fields, which then stay empty.
  TARVON_WF_READ_FIELD(node.id, r.text("id"));
  TARVON_WF_READ_FIELD(node.run_id, r.text("run_id"));
  TARVON_WF_READ_FIELD(node.node_name, r.text("node_name"));
  TARVON_WF_READ_FIELD(node.job_id, r.opt_text("job_id"));
  TARVON_WF_READ_FIELD(status, r.text("status"));
  TARVON_WF_READ_FIELD(node.result_hash, r.opt_text("result_hash"));
  TARVON_WF_READ_FIELD(node.fan_out_count, r.opt_i32("fan_out_count"));
  TARVON_WF_READ_FIELD(node.started_at, r.opt_i64("started_at"));
  TARVON_WF_READ_FIELD(node.completed_at, r.opt_i64("completed_at"));
  TARVON_WF_READ_FIELD(node.error, r.opt_text("error"));
  TARVON_WF_READ_FIELD(node.compensation_job_id, r.opt_text("compensation_job_id"));
  TARVON_WF_READ_FIELD(node.compensation_started_at, r.opt_i64("compensation_started_at"));
  TARVON_WF_READ_FIELD(node.compensation_completed_at, r.opt_i64("compensation_completed_at"));
  TARVON_WF_READ_FIELD(node.compensation_error, r.opt_text("compensation_error"));
  node.status = stored_node_status(status);
  return std::optional<WorkflowNode>(std::move(node));
}

#undef TARVON_WF_READ_FIELD

}  // namespace tarvon
