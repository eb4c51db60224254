#include "core/storage/redis/store_script.h"

#include <algorithm>
#include <charconv>

namespace tarvon {
namespace redis_lua {
extern const LuaFile write_checks;
}  // namespace redis_lua
namespace {

// write_checks.lua first in every script that joins it: its checks (the
// one type reader and the one refusal) are then in reach of every helper.
std::vector<const LuaFile*> checks_first(std::vector<const LuaFile*> files) {
  if (std::erase(files, &redis_lua::write_checks) > 0) files.insert(files.begin(), &redis_lua::write_checks);
  return files;
}

std::string joined(const std::vector<const LuaFile*>& files) {
  std::string out;
  for (const LuaFile* f : files) out += f->text;
  return out;
}

int64_t line_count(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

namespace {

// `f` after the helpers it uses, each file once. The build refuses a cycle
// of declarations; one met anyway joins each file once all the same.
void join_after_uses(const LuaFile* f, std::vector<const LuaFile*>& out, std::vector<const LuaFile*>& open) {
  if (std::find(out.begin(), out.end(), f) != out.end()) return;
  if (std::find(open.begin(), open.end(), f) != open.end()) return;
  open.push_back(f);
  for (const LuaFile* u : f->uses) join_after_uses(u, out, open);
  open.pop_back();
  out.push_back(f);
}

// A script whose own header holds the line "-- Reads only." is called as
// one that writes nothing (RedisScript::reads_only).
bool declares_reads_only(const LuaFile& own) {
  constexpr std::string_view kLine = "-- Reads only.";
  const std::string_view h = own.header;
  for (size_t at = h.find(kLine); at != std::string_view::npos; at = h.find(kLine, at + 1)) {
    const size_t end = at + kLine.size();
    if ((at == 0 || h[at - 1] == '\n') && (end == h.size() || h[end] == '\n')) return true;
  }
  return false;
}

}  // namespace

std::vector<const LuaFile*> StoreScript::joined_files(const LuaFile& own) {
  std::vector<const LuaFile*> out;
  std::vector<const LuaFile*> open;
  join_after_uses(&own, out, open);
  return out;
}

StoreScript::StoreScript(std::vector<const LuaFile*> files)
    : RedisScript(joined(checks_first(files)), declares_reads_only(*files.back())),
      files_(checks_first(std::move(files))) {}

std::string StoreScript::where(int64_t line) const {
  int64_t first = 1;
  // Every file ends in a newline (the build refuses one that does not), so
  // each starts on a line of its own.
  for (const LuaFile* f : files_) {
    const int64_t lines = line_count(f->text);
    if (line >= first && line < first + lines) {
      return std::string(f->path) + ":" + std::to_string(line - first + f->first_line);
    }
    first += lines;
  }
  return "line " + std::to_string(line) + " past the script's files";
}

std::string StoreScript::located(std::string_view error) const {
  constexpr std::string_view kName = "user_script:";
  const size_t found = error.find(kName);
  if (found == std::string_view::npos) return std::string(error);
  const char* digits = error.data() + found + kName.size();
  int64_t line = 0;
  auto [end, ec] = std::from_chars(digits, error.data() + error.size(), line);
  if (ec != std::errc() || end == digits) return std::string(error);
  // A run-time error names the script "@user_script": the "@" goes with it.
  const size_t at = found > 0 && error[found - 1] == '@' ? found - 1 : found;
  return std::string(error.substr(0, at)) + where(line) +
         std::string(error.substr(static_cast<size_t>(end - error.data())));
}

RedisError StoreScript::located(RedisError error) const {
  if (error.kind == RedisError::Kind::Reply) error.text = located(std::string_view(error.text));
  return error;
}

}  // namespace tarvon
