// ScriptArgs: the KEYS and ARGV of one call of a store script, each written
// under the name the script's header gives it.
//
// Every script has one packer: a struct with the call's values as named
// fields and a pack(ScriptArgs&) that writes them once, in the order the
// script reads them. That order lives in pack() alone; the script test
// runs each packer in the recording mode and compares the names it wrote
// with the KEYS and ARGV lines of the script's header.
//
// A packer is filled by field name, never by position: its first member is
// a NamedFields of its own type, which no call site can initialize, so a
// brace list by position (Call{a, b}) does not compile, while a designated
// one (Call{.job = a, .id = b}) leaves that member to its own default.
//
// Conventions the header and the packer share: a key that may be absent
// ends in "?" (key_if); a list of arguments of its own length ends in
// "..." and comes after every single argument (list, commands).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/redis/redis_conn.h"
#include "core/storage/redis/store_script.h"

namespace tarvon {

// The first member of a packer (by_name): constructible and copyable only
// by the packer itself, so that the packer is filled by designated fields.
template <class Packer>
class NamedFields {
  NamedFields() = default;
  NamedFields(const NamedFields&) = default;
  NamedFields& operator=(const NamedFields&) = default;
  friend Packer;
};

// A packer whose fields are filled by name (its by_name member).
template <class Packer>
concept FilledByName = std::same_as<decltype(Packer::by_name), NamedFields<Packer>>;

class ScriptArgs {
 public:
  // Values only; names() stays empty.
  ScriptArgs() = default;
  // Values only, after `lead` (the first words of the command that will
  // carry them, such as EVALSHA and its script's hash), with room for
  // `more` arguments: a caller that sends one large call builds it in
  // place, once.
  ScriptArgs(std::vector<std::string> lead, size_t more) : args_(std::move(lead)) {
    args_.reserve(args_.size() + more);
  }
  // Also records the names (the script test).
  static ScriptArgs recording() {
    ScriptArgs a;
    a.record_ = true;
    return a;
  }

  void reserve(size_t keys, size_t args) {
    keys_.reserve(keys);
    args_.reserve(args);
  }
  void key(std::string_view name, std::string value);
  void key_if(std::string_view name, std::optional<std::string> value);
  void key_list(std::string_view name, std::span<const std::string> values);
  void arg(std::string_view name, std::string value);
  void arg(std::string_view name, int64_t value);
  // A yes/no argument, as the scripts read it: "1" or "0".
  void flag(std::string_view name, bool value) { arg(name, std::string(value ? "1" : "0")); }
  void list(std::string_view name, std::span<const std::string> values);
  void list(std::string_view name, std::vector<std::string>&& values);
  // Packed commands: per command its argument count, then its arguments
  // (the script runs them with run_packed_commands). Their count is an
  // argument of its own, written by the packer before.
  void commands(std::string_view name, std::span<const RedisCommand> commands);
  // The same, their words moved in.
  void commands(std::string_view name, std::vector<RedisCommand>&& commands);
  // A list of elements, each a packer of several fields (written in the
  // order of the script's ELEMENT line, which the script test holds to the
  // element's own packer): `write()` packs each element into this one in
  // turn, and only the list's name is recorded. The fields go straight into
  // this call's arguments, copied once: a batch's documents are its bulk.
  template <class Write>
  void elements(std::string_view name, Write&& write) {
    name_arg(name);
    const bool record = std::exchange(record_, false);
    write();
    record_ = record;
  }

  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& args() const { return args_; }
  // The arguments, moved out: for a caller that sends a large call once.
  std::vector<std::string> take_args() && { return std::move(args_); }
  // The keys, then the arguments, moved to the end of `out`: the words of
  // the call a caller sends once.
  void move_into(std::vector<std::string>& out) &&;
  const std::vector<std::string>& key_names() const { return key_names_; }
  const std::vector<std::string>& arg_names() const { return arg_names_; }

 private:
  void name_key(std::string_view name);
  void name_arg(std::string_view name);

  bool record_ = false;
  std::vector<std::string> keys_, args_;
  std::vector<std::string> key_names_, arg_names_;
};

// The packed arguments of `call` (a packer: a struct with pack(ScriptArgs&);
// one about to be sent is passed as an rvalue, which a packer may move from).
template <class Call>
ScriptArgs packed(Call&& call) {
  ScriptArgs a;
  std::forward<Call>(call).pack(a);
  return a;
}

// The same, with room made first for the `keys` and `args` it packs.
template <class Call>
ScriptArgs packed(Call&& call, size_t keys, size_t args) {
  ScriptArgs a;
  a.reserve(keys, args);
  std::forward<Call>(call).pack(a);
  return a;
}

// `call`'s script with its packed arguments on `conn` (a RedisConn or a
// pooled lease); no write fault is consulted (eval_write does that). An
// error of the script names its .lua file and line (StoreScript::located).
template <class Conn, class Call>
RedisResult<RedisReply> eval_call(Conn& conn, const Call& call) {
  const ScriptArgs a = packed(call);
  auto reply = conn.eval(Call::script(), a.keys(), a.args());
  if (!reply) return redis_fail(Call::script().located(std::move(reply.error())));
  return reply;
}

}  // namespace tarvon
