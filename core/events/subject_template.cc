/*
 * Turns template text into a list of literal and placeholder segments once, so that rendering is
 * plain concatenation. The parser checks the pieces from left to right and the shape of the whole
 * last. Rendering keeps that shape because namespace, queue and task values pass through
 * subject_token, which returns neither an empty token nor one with a dot in it.
 */
#include "core/events/subject_template.h"

#include "core/base/utf8_chars.h"
#include "core/worker/text_rules.h"

namespace tarvon {
namespace {

constexpr std::string_view kShapeMessage = "subject must not be empty, start or end with '.', or contain '..'";

std::expected<SubjectTemplate::Placeholder, std::string> placeholder_named(std::string_view name) {
  using P = SubjectTemplate::Placeholder;
  if (name == "namespace") return P::Namespace;
  if (name == "queue") return P::Queue;
  if (name == "task") return P::Task;
  if (name == "type") return P::Type;
  return std::unexpected("subject names unknown field '{" + std::string(name) +
                         "}'; use {namespace}, {queue}, {task} or {type}");
}

// Placeholders stand for one token each, so "x" in their place shows
// whether any rendering can be malformed.
bool shape_ok(const std::vector<SubjectTemplate::Segment>& segments) {
  std::string probe;
  for (const auto& s : segments) {
    if (const auto* literal = std::get_if<std::string>(&s)) {
      probe += *literal;
    } else {
      // The type renders as two tokens, such as "job.completed", but it has no dot at either end
      // and no "..", so one "x" answers for it too.
      probe += 'x';
    }
  }
  return !probe.empty() && probe.front() != '.' && probe.back() != '.' && probe.find("..") == std::string::npos;
}

}  // namespace

std::expected<SubjectTemplate, std::string> SubjectTemplate::parse(std::string_view text) {
  SubjectTemplate t;
  std::vector<std::string> literals;
  auto push_literal = [&](std::string_view piece) -> std::expected<void, std::string> {
    literals.clear();
    if (auto ok = push_subject_literal(literals, piece); !ok) return ok;
    for (std::string& l : literals) t.segments_.emplace_back(std::move(l));
    return {};
  };
  size_t pos = 0;
  while (true) {
    // For "a.{queue}.b" the brace is at 2 and the close at 8, so the name is the 5 characters from
    // 3 and pos becomes 9; the next round finds no brace and takes ".b" as the last literal.
    const size_t brace = text.find_first_of("{}", pos);
    if (brace == std::string_view::npos) {
      if (auto ok = push_literal(text.substr(pos)); !ok) return std::unexpected(std::move(ok.error()));
      break;
    }
    // Tested before the text in front of it, so "a b}" reports the brace and not the space.
    if (text[brace] == '}') return std::unexpected("subject has a '}' with no '{'");
    if (auto ok = push_literal(text.substr(pos, brace - pos)); !ok) return std::unexpected(std::move(ok.error()));
    const size_t close = text.find('}', brace + 1);
    if (close == std::string_view::npos) return std::unexpected("subject has an unclosed '{'");
    auto placeholder = placeholder_named(text.substr(brace + 1, close - brace - 1));
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    t.segments_.emplace_back(*placeholder);
    pos = close + 1;
  }
  if (!shape_ok(t.segments_)) return std::unexpected(std::string(kShapeMessage));
  return t;
}

std::string SubjectTemplate::render(const JobEvent& event) const {
  std::string out;
  for (const auto& s : segments_) {
    if (const auto* literal = std::get_if<std::string>(&s)) {
      out += *literal;
      continue;
    }
    switch (std::get<Placeholder>(s)) {
      case Placeholder::Namespace: out += subject_token(event.ns ? std::string_view(*event.ns) : "default"); break;
      case Placeholder::Queue: out += subject_token(event.queue); break;
      case Placeholder::Task: out += subject_token(event.task); break;
      // Not passed through subject_token, which would turn the dot of "job.completed" into "_" and
      // merge its two tokens.
      case Placeholder::Type: out += event_kind_name(event.kind); break;
    }
  }
  return out;
}

std::string subject_token(std::string_view value) {
  // An empty token would put two dots side by side: "events.{queue}.x" would become "events..x".
  if (value.empty()) return "_";
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    auto [cp, len] = decode_char(value, i);
    if (cp == ' ' || cp == '*' || cp == '.' || cp == '>' || is_control(cp) || is_white_space(cp)) {
      out += '_';
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace tarvon
