// The subject template of a NATS sink: literal text and the placeholders
// {namespace}, {queue}, {task} and {type}, e.g. "jobs.{namespace}.{type}".
//
// parse accepts only templates that can produce well-formed subjects: the
// literals hold no white space, control character, "*" or ">", and with
// every placeholder standing for one token the subject is not empty, does
// not begin or end with "." and has no "..". render never fails: the
// namespace, queue and task values are made into one safe, non-empty token
// each; the type name is written as it is (two tokens, "job" and its verb).
// Immutable after parse; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/events/job_event.h"

namespace tarvon {

class SubjectTemplate {
 public:
  enum class Placeholder : uint8_t { Namespace, Queue, Task, Type };
  // A literal text or a placeholder.
  using Segment = std::variant<std::string, Placeholder>;

  // The template, or the message that says why it cannot be one (the
  // callers put the sink's name in front).
  static std::expected<SubjectTemplate, std::string> parse(std::string_view text);

  // The subject of one event.
  std::string render(const JobEvent& event) const;

  const std::vector<Segment>& segments() const { return segments_; }

 private:
  std::vector<Segment> segments_;
};

// A namespace, queue or task value as one subject token: every " ", "*",
// ".", ">", control character and Unicode white-space character becomes
// "_", and the empty value is "_".
std::string subject_token(std::string_view value);

}  // namespace tarvon
