// The record documents the Redis store keeps beside jobs: a task log line at
// "log:<id>", a topic in the hash "topics", a subscription at
// "sub:<topic>:<name>", a metric at "metric:<id>", a replay at
// "replay:<id>", a periodic task at "periodic:<segment>:<name>". Each is
// one compact JSON object, members in declared order, absent values null;
// the writers and strict readers are the records' own (core/records/).
//
// A periodic task is read and written by operations that report Redis
// failures, so its reader's and writer's faults come as CoreError::Redis
// with a description in front of the reader's message.
#pragma once

#include <string>
#include <string_view>

#include "core/base/core_error.h"
#include "core/records/periodic.h"

namespace tarvon {

// CoreError::Redis "malformed periodic task document: <reader's message>"
// for a document that does not read.
Result<PeriodicEntry> decode_periodic_entry(std::string_view document);
// The document of `entry`; the writer cannot fail on a record.
std::string encode_periodic_entry(const PeriodicEntry& entry);

}  // namespace tarvon
