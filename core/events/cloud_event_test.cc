/*
 * Checks the id, the document and the text made from job events, mostly by comparing exact JSON.
 * Each test starts from job_event, which builds an event on a fixed clock, and then sets the
 * optional fields it is about. The cases lean on the line between absent and present but empty,
 * zero or negative values.
 */
#include "core/events/cloud_event.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvon {
namespace {

// The manual clock makes the event time repeatable: the default 1700000000123 is
// 2023-11-14T22:13:20.123Z.
JobEvent job_event(JobEventKind kind, int64_t time_ms = 1700000000123) {
  ManualClock clock(time_ms);
  return JobEvent::make(kind, "J", std::nullopt, "emails", "app.send", clock);
}

TEST(CloudEventTest, IdJoinsJobAttemptEpochAndType) {
  JobEvent enqueued = job_event(JobEventKind::Enqueued);
  EXPECT_EQ(cloud_event_id(enqueued), "J:-:-:job.enqueued");

  JobEvent failed = job_event(JobEventKind::Failed);
  failed.attempt = 2;
  failed.epoch = 77;
  EXPECT_EQ(cloud_event_id(failed), "J:2:77:job.failed");

  JobEvent negative = job_event(JobEventKind::Retrying);
  negative.attempt = -1;
  // The lowest 64-bit value is reached by subtraction because 9223372036854775808 does not fit a
  // signed 64-bit literal, and the minus sign would apply only after that.
  negative.epoch = -9223372036854775807 - 1;
  EXPECT_EQ(cloud_event_id(negative), "J:-1:-9223372036854775808:job.retrying");

  JobEvent epoch_only = job_event(JobEventKind::Started);
  // Epoch 0 counts as present and is written as 0, while the attempt that was never set gives a
  // dash.
  epoch_only.epoch = 0;
  EXPECT_EQ(cloud_event_id(epoch_only), "J:-:0:job.started");

  // Only the event decides: the same event again, or without its payload,
  // has the same id.
  failed.payload = "p";
  EXPECT_EQ(cloud_event_id(without_payload(failed)), "J:2:77:job.failed");
}

TEST(CloudEventTest, EnqueuedEventDocument) {
  const std::string text = cloud_event_text(build_cloud_event(job_event(JobEventKind::Enqueued), "/tarvon", true));
  EXPECT_EQ(text,
            R"({"data":{"job_id":"J","namespace":"default","queue":"emails","task":"app.send"},)"
            R"("datacontenttype":"application/json","id":"J:-:-:job.enqueued","source":"/tarvon",)"
            R"("specversion":"1.0","subject":"J","tarvonnamespace":"default","tarvonqueue":"emails",)"
            R"("tarvontask":"app.send","time":"2023-11-14T22:13:20.123Z",)"
            R"("type":"org.morquell.tarvon.job.enqueued"})");
}

TEST(CloudEventTest, EveryDetailInData) {
  JobEvent e = job_event(JobEventKind::Failed);
  e.time_ms = -1;  // a publisher's own stamp; only new events are held to 0 and above
  e.ns = "acme";
  e.attempt = -1;
  e.epoch = 5;
  e.error = "bad \"quote\"\n";
  e.timed_out = false;
  e.wake_at_ms = -3;
  e.wall_time_ns = 9223372036854775807;
  // Empty text is a present reason, so the key is expected in data with an empty value.
  e.reason = "";
  e.payload = "abc";
  const nlohmann::json doc = build_cloud_event(e, " src ", true);
  EXPECT_EQ(cloud_event_text(doc["data"]),
            R"({"attempt":-1,"error":"bad \"quote\"\n","job_id":"J","namespace":"acme",)"
            R"("payload_base64":"YWJj","queue":"emails","reason":"","task":"app.send",)"
            R"("timed_out":false,"wake_at_ms":-3,"wall_time_ns":9223372036854775807})");
  // One millisecond before 1970 belongs to the previous second: -1 is -1 second plus 999 ms, so
  // the time must round down, not toward zero.
  EXPECT_EQ(doc["time"], "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(doc["source"], " src ");  // the sink's source as configured
  EXPECT_EQ(doc["type"], "org.morquell.tarvon.job.failed");
  EXPECT_EQ(doc["id"], "J:-1:5:job.failed");
  EXPECT_EQ(doc["tarvonnamespace"], "acme");
}

TEST(CloudEventTest, MembersComeOutInByteOrder) {
  const nlohmann::json doc = build_cloud_event(job_event(JobEventKind::Completed), "/tarvon", false);
  std::vector<std::string> names;
  for (const auto& item : doc.items()) names.push_back(item.key());
  // A name sorts before any longer name it begins, so data comes before datacontenttype.
  const std::vector<std::string> want = {"data",        "datacontenttype", "id",          "source",
                                         "specversion", "subject",         "tarvonnamespace", "tarvonqueue",
                                         "tarvontask",  "time",            "type"};
  EXPECT_EQ(names, want);
  const std::string text = cloud_event_text(doc);
  // None of this event's values holds a blank, so one found here could come only from the
  // formatting.
  EXPECT_EQ(text.find_first_of(" \n\t"), std::string::npos);  // compact
}

TEST(CloudEventTest, PayloadOnlyForSinksThatIncludeIt) {
  JobEvent with = job_event(JobEventKind::Completed);
  with.payload = "abc";
  nlohmann::json included = build_cloud_event(with, "/tarvon", true);
  nlohmann::json left_out = build_cloud_event(with, "/tarvon", false);
  EXPECT_EQ(included["data"]["payload_base64"], "YWJj");
  EXPECT_FALSE(left_out["data"].contains("payload_base64"));
  included["data"].erase("payload_base64");
  EXPECT_EQ(included, left_out);  // the only difference

  // An empty payload is still a payload: its key stays with empty text, while an event without one
  // gets no key even when payloads are included.
  with.payload = "";
  EXPECT_EQ(build_cloud_event(with, "/tarvon", true)["data"]["payload_base64"], "");

  const JobEvent without = job_event(JobEventKind::Completed);
  EXPECT_FALSE(build_cloud_event(without, "/tarvon", true)["data"].contains("payload_base64"));
}

TEST(CloudEventTest, AbsentNamespaceIsWrittenDefault) {
  JobEvent absent = job_event(JobEventKind::Dead);
  JobEvent named_default = absent;
  named_default.ns = "default";
  EXPECT_EQ(cloud_event_text(build_cloud_event(absent, "/s", false)),
            cloud_event_text(build_cloud_event(named_default, "/s", false)));
  // An empty namespace differs from an absent one and must not turn into default.
  JobEvent empty = absent;
  empty.ns = "";
  const nlohmann::json doc = build_cloud_event(empty, "/s", false);
  EXPECT_EQ(doc["tarvonnamespace"], "");
  EXPECT_EQ(doc["data"]["namespace"], "");
}

TEST(CloudEventTest, TextThatIsNotUtf8StillWrites) {
  JobEvent e = job_event(JobEventKind::Failed);
  // The space after \xff also ends the escape. A hex escape takes in every hex digit that follows,
  // and the b of byte is one.
  e.error = "bad \xff byte";
  const nlohmann::json doc = build_cloud_event(e, "/s", false);
  // EF BF BD is the UTF-8 form of U+FFFD, the single replacement for the one bad byte; the text
  // around it is unchanged.
  EXPECT_NE(cloud_event_text(doc).find("bad \xef\xbf\xbd byte"), std::string::npos);
}

}  // namespace
}  // namespace tarvon
