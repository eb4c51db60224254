// One fuzz input through the readers of the events configuration: the
// configuration reader and its validation, the subject-template parser, and
// the trace-context checks and metadata merge.
//
// Shared by the libFuzzer target (events_fuzzer.cc, built with
// -DTARVON_FUZZ=ON under clang) and the replay test of the normal build,
// which runs the kept inputs in fuzz/corpus and fuzz/regressions.
//
// Besides "no crash, no leak, no read past the input" it checks what the
// readers promise: an accepted configuration validates again, and each of
// its subject templates parses; an accepted template renders, for any job,
// a subject of non-empty tokens free of white space, controls and
// wildcards; a trace context merged into an object's text gives an object
// holding every member it had plus the context. A broken promise aborts,
// so the fuzzer reports it as a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/json_text.h"
#include "core/base/utf8_chars.h"
#include "core/events/events_config.h"
#include "core/events/subject_template.h"
#include "core/events/trace_context.h"

namespace tarvon::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// What the readers accepted from one input.
struct EventsFuzzCounts {
  bool config = false;
  size_t sinks = 0;
  bool subject = false;
  bool traced = false;  // the input was metadata the context was merged into
};

inline void check_subject(const std::string& subject) {
  check(!subject.empty() && subject.front() != '.' && subject.back() != '.');
  check(subject.find("..") == std::string::npos);
  for (size_t i = 0; i < subject.size();) {
    auto [cp, len] = decode_char(subject, i);
    check(!is_white_space(cp) && !is_control(cp) && cp != '*' && cp != '>');
    i += len;
  }
}

// Renders `t` for jobs whose values are hostile to subjects, and for one
// whose values are the input itself.
inline void check_renders(const SubjectTemplate& t, std::string_view input) {
  ManualClock clock(0);
  const std::string raw(input);
  const JobEvent events[] = {
      JobEvent::make(JobEventKind::Failed, "J", std::nullopt, "", "", clock),
      JobEvent::make(JobEventKind::Sleeping, "J", "a.b c", ". *>\t\xc2\x85", "\xe3\x80\x80", clock),
      JobEvent::make(JobEventKind::Enqueued, raw, raw, raw, raw, clock),
  };
  for (const JobEvent& e : events) check_subject(t.render(e));
}

inline void run_config(std::string_view input, EventsFuzzCounts& counts) {
  auto read = read_events_config(input);
  auto config = EventsConfig::from_json(input);
  // Validation only ever refuses what reading accepted.
  check(read.has_value() || (!config.has_value() && config.error().kind() == EventsConfigError::Kind::Parse));
  if (!config) return;
  check(*read == *config);
  check(validate_events_config(*config).has_value());
  for (const SinkConfig& sink : config->sinks) {
    if (const auto* nats = std::get_if<NatsSinkConfig>(&sink)) {
      auto t = SubjectTemplate::parse(nats->subject);
      check(t.has_value());
      check_renders(*t, input);
    }
  }
  counts.config = true;
  counts.sinks = config->sinks.size();
}

inline void run_subject(std::string_view input, EventsFuzzCounts& counts) {
  auto t = SubjectTemplate::parse(input);
  if (!t) {
    check(!t.error().empty());
    return;
  }
  check_renders(*t, input);
  counts.subject = true;
}

inline void run_trace(std::string_view input, EventsFuzzCounts& counts) {
  const std::string raw(input);
  if (auto parsed = TraceContext::parse(raw, raw)) {
    check(traceparent_is_valid(parsed->traceparent));
    check(!parsed->tracestate || (!parsed->tracestate->empty() && parsed->tracestate->size() <= 512));
  }
  const TraceContext context{"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "k=v"};
  const std::string merged = inject_trace_context(context, raw);
  const nlohmann::json before = parse_json_text(raw);
  if (!before.is_object() || before.contains("traceparent") || before.contains("tracestate")) {
    if (!is_blank(raw)) check(merged == raw);
    return;
  }
  const nlohmann::json after = parse_json_text(merged);
  check(after.is_object() && after.size() == before.size() + 2);
  check(after["traceparent"] == context.traceparent && after["tracestate"] == *context.tracestate);
  for (const auto& item : before.items()) check(after[item.key()] == item.value());
  counts.traced = true;
}

inline EventsFuzzCounts run_events_input(const uint8_t* data, size_t size) {
  EventsFuzzCounts counts;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run_config(input, counts);
  run_subject(input, counts);
  run_trace(input, counts);
  return counts;
}

}  // namespace tarvon::fuzzing
