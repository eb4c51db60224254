/*
 * Runs tables of templates through parse and compares either the rendered subject or the exact
 * refusal text, then checks the segment list and the token rule on their own. The messages are
 * compared whole, so a change of wording in the parser or in the literal check has to be made here
 * too. Several inputs break more than one rule, which fixes the order in which the parser looks
 * for problems.
 */
#include "core/events/subject_template.h"

#include <gtest/gtest.h>

namespace tarvon {
namespace {

JobEvent subject_event(JobEventKind kind, std::optional<std::string> ns, std::string queue, std::string task) {
  // A clock fixed at 0 makes the events repeatable; render reads only the kind, namespace, queue
  // and task.
  ManualClock clock(0);
  return JobEvent::make(kind, "J", std::move(ns), std::move(queue), std::move(task), clock);
}

TEST(SubjectTemplateTest, Renders) {
  struct Case {
    const char* name;
    std::string subject;
    JobEvent event;
    std::string want;
  };
  // An absent namespace renders as "default" but an empty one as "_". In the white-space row the
  // tab, the two-byte no-break space and the two-byte U+0085 become one "_" each, because
  // replacement goes by character and not by byte.
  const Case cases[] = {
      {"queue and type", "events.{queue}.{type}", subject_event(JobEventKind::Completed, "acme", "emails", "t"),
       "events.emails.job.completed"},
      {"absent namespace, task with a space", "events.{namespace}.{task}",
       subject_event(JobEventKind::Failed, std::nullopt, "q", "app.tasks.send mail"), "events.default.app_tasks_send_mail"},
      {"empty queue", "events.{queue}.x", subject_event(JobEventKind::Started, "n", "", "t"), "events._.x"},
      {"placeholder alone", "{queue}", subject_event(JobEventKind::Started, "n", "emails", "t"), "emails"},
      {"two placeholders joined", "{queue}{task}", subject_event(JobEventKind::Started, "n", "q", "t"), "qt"},
      {"leading placeholder", "{queue}.{type}", subject_event(JobEventKind::Dead, "n", "", "t"), "_.job.dead"},
      {"wildcards and white space made safe", "x.{namespace}.{queue}",
       subject_event(JobEventKind::Sleeping, "a*b>c", "tab\there\xc2\xa0nbsp\xc2\x85", "t"),
       "x.a_b_c.tab_here_nbsp_"},
      {"empty namespace", "{namespace}", subject_event(JobEventKind::Started, "", "q", "t"), "_"},
      {"non-ASCII kept", "{queue}", subject_event(JobEventKind::Started, "n", "\xc3\xa4rger", "t"), "\xc3\xa4rger"},
      {"literal only", "jobs", subject_event(JobEventKind::Started, "n", "q", "t"), "jobs"},
  };
  for (const Case& c : cases) {
    auto t = SubjectTemplate::parse(c.subject);
    // ASSERT, because using t after a refusal would be undefined; it also ends the test, so later
    // rows are not run.
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error();
    EXPECT_EQ(t->render(c.event), c.want) << c.name;
  }
}

TEST(SubjectTemplateTest, RefusesTemplatesThatCannotMakeASubject) {
  // Written out again because the parser's constant has internal linkage and cannot be reached
  // from here.
  const std::string shape = "subject must not be empty, start or end with '.', or contain '..'";
  // A name runs from "{" to the next "}", so "{{queue}" holds the name "{queue" and the message
  // shows both braces. In "{queue}}" the placeholder is already complete, and the second "}" is
  // found with nothing open.
  const std::pair<std::string, std::string> cases[] = {
      {"events.{queue", "subject has an unclosed '{'"},
      {"events}", "subject has a '}' with no '{'"},
      {"{queue}}", "subject has a '}' with no '{'"},
      {"events.{Queue}", "subject names unknown field '{Queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"events.{}", "subject names unknown field '{}'; use {namespace}, {queue}, {task} or {type}"},
      {"events.{tenant}", "subject names unknown field '{tenant}'; use {namespace}, {queue}, {task} or {type}"},
      {"events.{ queue}", "subject names unknown field '{ queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"events.{{queue}", "subject names unknown field '{{queue}'; use {namespace}, {queue}, {task} or {type}"},
      {"events..{queue}", shape},
      {".{queue}", shape},
      {"{queue}.", shape},
      {"", shape},
      {".", shape},
      {"events.*.{queue}", "subject must not contain '*'"},
      {"events {queue}", "subject must not contain ' '"},
      {"events.>", "subject must not contain '>'"},
      {"a.{queue}\n", "subject must not contain '\\n'"},
      // A literal is checked before the placeholder after it is looked at.
      {"a b.{nope}", "subject must not contain ' '"},
      // A placeholder's fault comes before the shape.
      {"..{nope}", "subject names unknown field '{nope}'; use {namespace}, {queue}, {task} or {type}"},
  };
  for (const auto& [subject, want] : cases) {
    auto t = SubjectTemplate::parse(subject);
    ASSERT_FALSE(t.has_value()) << subject;
    EXPECT_EQ(t.error(), want) << subject;
  }
}

TEST(SubjectTemplateTest, SegmentsInOrder) {
  auto t = SubjectTemplate::parse("a.{namespace}.{queue}{task}.{type}.z");
  ASSERT_TRUE(t.has_value());
  using P = SubjectTemplate::Placeholder;
  // No empty string stands between Queue and Task: placeholders that touch leave no literal
  // segment behind.
  const std::vector<SubjectTemplate::Segment> want = {std::string("a."), P::Namespace, std::string("."), P::Queue,
                                                      P::Task,           std::string("."), P::Type,
                                                      std::string(".z")};
  EXPECT_EQ(t->segments(), want);
}

TEST(SubjectTemplateTest, TokenOfAValue) {
  // A dot inside a value is replaced, unlike a dot in a literal, so a value cannot add tokens to
  // the subject.
  const std::pair<std::string, std::string> cases[] = {
      {"", "_"},
      {"plain", "plain"},
      {"a.b", "a_b"},
      {" ", "_"},
      {"\x7f\xc2\x9f", "__"},             // DEL and a C1 control
      {"\xe3\x80\x80x", "_x"},            // ideographic space: one character, one "_"
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},   // zero-width space is not white space
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(subject_token(value), want) << value;
}

}  // namespace
}  // namespace tarvon
