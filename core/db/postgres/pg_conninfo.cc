#include "core/db/postgres/pg_conninfo.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/db/postgres/pg_conn.h"

namespace tarvon {
namespace {

struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using ParsedConninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

// `conninfo` parsed as libpq parses it (no environment, no defaults); null
// when it does not parse, with libpq's message in `error` (which may quote
// the whole text: never shown).
ParsedConninfo parse_conninfo(std::string_view conninfo, std::string* error) {
  char* message = nullptr;
  ParsedConninfo options(PQconninfoParse(std::string(conninfo).c_str(), &message));
  if (message != nullptr) {
    if (error != nullptr) *error = message;
    PQfreemem(message);
  }
  return options;
}

std::string setting_of(const PQconninfoOption* options, const char* keyword) {
  for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, keyword) == 0) return o->val != nullptr ? o->val : "";
  }
  return "";
}

// libpq's parse messages, by their fixed beginnings, as faults that quote
// nothing of the string.
std::string parse_fault(std::string_view libpq_message) {
  struct Rule {
    std::string_view starts;
    std::string_view fault;
  };
  static constexpr Rule kRules[] = {
      {"missing \"=\" after",
       "it is neither a URL starting postgresql:// or postgres:// nor key=value settings (a word stands without "
       "\"=\")"},
      {"invalid connection option", "it names a setting libpq does not know"},
      {"unterminated quoted string", "a quoted value has no closing quote"},
      {"invalid URI query parameter", "its query names a parameter libpq does not know"},
      {"missing key/value separator", "a query parameter has no \"=\""},
      {"extra key/value separator", "a query parameter has more than one \"=\""},
      {"invalid percent-encoded token", "it holds a broken %-escape"},
      {"forbidden value %00", "it holds %00 (a NUL)"},
      {"end of string reached when looking for matching \"]\"", "an IPv6 host has '[' without ']'"},
      {"IPv6 host address may not be empty", "an IPv6 host between '[' and ']' is empty"},
      {"unexpected character", "the host is followed by a character other than ':' or '/'"},
      {"connection info string size exceeds", "it is longer than libpq reads"},
  };
  for (const Rule& r : kRules) {
    if (libpq_message.substr(0, r.starts.size()) == r.starts) return std::string(r.fault);
  }
  return "libpq cannot read it";
}

bool only_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Each entry of a comma-separated port list is empty (the default) or a
// number 1..65535; only digits are ever shown.
std::optional<std::string> port_fault(std::string_view ports) {
  while (true) {
    const size_t comma = ports.find(',');
    const std::string_view port = ports.substr(0, comma);
    if (!port.empty()) {
      const bool digits = only_digits(port) && port.size() <= 10;
      const unsigned long n = digits ? std::stoul(std::string(port)) : 0;
      if (!digits || n < 1 || n > 65535) {
        return "the port must be a number 1..65535, got " +
               (digits ? "'" + std::string(port) + "'" : std::string("a text that is not a number"));
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    ports = ports.substr(comma + 1);
  }
}

// The pieces of `conninfo` that may be a password in any shape: the text
// between a ':' and the next '@', where a URL keeps its password whatever
// went wrong around it. The one piece libpq read as the password is left
// out (libpq never quotes that field back); a copy of it elsewhere stays.
std::vector<std::string> displaced_pieces(std::string_view conninfo, const std::string& password) {
  std::vector<std::string> out;
  bool password_seen = password.empty();
  for (size_t at = conninfo.find('@'); at != std::string_view::npos; at = conninfo.find('@', at + 1)) {
    size_t from = at;
    while (from > 0 && conninfo[from - 1] != ':' && conninfo[from - 1] != '/' && conninfo[from - 1] != '@') --from;
    if (from == 0 || conninfo[from - 1] != ':' || at == from) continue;
    std::string piece(conninfo.substr(from, at - from));
    if (!password_seen && piece == password) {
      password_seen = true;
      continue;
    }
    out.push_back(std::move(piece));
  }
  return out;
}

// Every occurrence of `piece` in `text` replaced by "***".
void replace_all(std::string& text, const std::string& piece) {
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 3)) {
    text.replace(at, piece.size(), "***");
  }
}

// Drops the quoted value libpq puts after `lead` ("value: \"...\"").
void drop_quoted_after(std::string& message, std::string_view lead) {
  for (size_t at = message.find(lead); at != std::string::npos; at = message.find(lead, at + 1)) {
    const size_t open = at + lead.size();
    const size_t close = message.find('"', open);
    if (close == std::string::npos) return;
    // Keep the lead's own words, drop ": " or " " and the quoted value.
    size_t cut = at + lead.size() - 1;
    while (cut > at && (message[cut - 1] == ' ' || message[cut - 1] == ':')) --cut;
    message.erase(cut, close + 1 - cut);
  }
}

}  // namespace

std::optional<std::string> pg_conninfo_fault(std::string_view conninfo) {
  std::string error;
  ParsedConninfo given = parse_conninfo(conninfo, &error);
  if (!given) return parse_fault(error);
  if (auto f = port_fault(setting_of(given.get(), "port"))) return f;
  if (setting_of(given.get(), "host").find('@') != std::string::npos) {
    return "the host holds '@' (an '@' of a user name or password is written %40)";
  }
  return std::nullopt;
}

std::string connect_error_shown(std::string message, std::string_view conninfo) {
  message = mask_passwords(std::move(message));
  // The option checks of a connection attempt quote the value they refuse.
  drop_quoted_after(message, "invalid integer value \"");
  drop_quoted_after(message, " value: \"");
  drop_quoted_after(message, "invalid port number: \"");
  std::string error;
  const ParsedConninfo given = parse_conninfo(conninfo, &error);
  const std::string password = given ? setting_of(given.get(), "password") : "";
  const std::vector<std::string> pieces = displaced_pieces(conninfo, password);
  // A quoted value (a database, a user, a host) that holds a displaced piece.
  std::string out;
  size_t i = 0;
  while (i < message.size()) {
    const size_t open = message.find('"', i);
    const size_t close = open == std::string::npos ? std::string::npos : message.find('"', open + 1);
    if (close == std::string::npos) {
      out.append(message, i, std::string::npos);
      break;
    }
    out.append(message, i, open + 1 - i);
    const std::string_view quoted(message.data() + open + 1, close - open - 1);
    bool holds = false;
    for (const std::string& p : pieces) holds = holds || quoted.find(p) != std::string_view::npos;
    out.append(holds ? "***" : std::string(quoted));
    out += '"';
    i = close + 1;
  }
  // Wherever else they stand: the displaced pieces and the password itself
  // when they are long enough not to be a part of every other word (a
  // one-letter password would turn a host or a port into stars).
  for (const std::string& p : pieces) {
    if (p.size() >= 4) replace_all(out, p);
  }
  if (password.size() >= 4) replace_all(out, password);
  return out;
}

}  // namespace tarvon
