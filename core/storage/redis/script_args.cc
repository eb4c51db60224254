/*
 * Appends the keys and arguments of one script call to two vectors, so the order in which a packer
 * calls these methods is the order the script sees. Adding methods first pass their name to
 * name_key or name_arg, which store it only while record_ is set. One name may stand for zero, one
 * or many values, so the name and value lists can differ in length.
 */
#include "core/storage/redis/script_args.h"

#include <iterator>

#include "core/base/text_forms.h"

namespace tarvon {

void ScriptArgs::name_key(std::string_view name) {
  if (record_) key_names_.emplace_back(name);
}

void ScriptArgs::name_arg(std::string_view name) {
  if (record_) arg_names_.emplace_back(name);
}

void ScriptArgs::key(std::string_view name, std::string value) {
  name_key(name);
  keys_.push_back(std::move(value));
}

void ScriptArgs::key_if(std::string_view name, std::optional<std::string> value) {
  name_key(name);
  // An absent key leaves no placeholder: later keys move down one index, though the name is still
  // recorded.
  if (value) keys_.push_back(std::move(*value));
}

void ScriptArgs::key_list(std::string_view name, std::span<const std::string> values) {
  name_key(name);
  keys_.insert(keys_.end(), values.begin(), values.end());
}

void ScriptArgs::arg(std::string_view name, std::string value) {
  name_arg(name);
  args_.push_back(std::move(value));
}

void ScriptArgs::arg(std::string_view name, int64_t value) { arg(name, format_i64_decimal(value)); }

void ScriptArgs::list(std::string_view name, std::span<const std::string> values) {
  name_arg(name);
  args_.insert(args_.end(), values.begin(), values.end());
}

void ScriptArgs::list(std::string_view name, std::vector<std::string>&& values) {
  name_arg(name);
  std::move(values.begin(), values.end(), std::back_inserter(args_));
  values.clear();
}

void ScriptArgs::move_into(std::vector<std::string>& out) && {
  out.reserve(out.size() + keys_.size() + args_.size());
  std::move(keys_.begin(), keys_.end(), std::back_inserter(out));
  std::move(args_.begin(), args_.end(), std::back_inserter(out));
  keys_.clear();
  args_.clear();
}

void ScriptArgs::commands(std::string_view name, std::vector<RedisCommand>&& commands) {
  name_arg(name);
  for (RedisCommand& c : commands) {
    // The count lets the reader find where each command ends: DEL a, then SET b 1, become 2, DEL,
    // a, 3, SET, b, 1.
    args_.push_back(std::to_string(c.size()));
    std::move(c.begin(), c.end(), std::back_inserter(args_));
    c = RedisCommand();
  }
  commands.clear();
}

void ScriptArgs::commands(std::string_view name, std::span<const RedisCommand> commands) {
  name_arg(name);
  for (const RedisCommand& c : commands) {
    args_.push_back(std::to_string(c.size()));
    args_.insert(args_.end(), c.begin(), c.end());
  }
}

}  // namespace tarvon
