// What the topic methods of VeZadad share: their group orders, the mode
// word parser and the tuple builder of their results. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/storage/topic_records.h"
#include "python/py/checks.h"
#include "python/py_queue/queue.h"

namespace tarvon::py {

// Group orders of the topic methods: publishing, administration,
// consumption.
inline constexpr int kTopicPublishGroup = kCoreAdministrationGroup + 80;
inline constexpr int kTopicAdminGroup = kCoreAdministrationGroup + 81;
inline constexpr int kTopicConsumeGroup = kCoreAdministrationGroup + 82;

// "fanout" or "log" exactly; else ValueError "unknown subscription mode
// '{word}' (expected 'fanout' or 'log')" and false.
bool parse_topic_mode(const std::string& word, TopicMode& out);

// A topic or subscription name the store can keep: on a store that writes
// these names into its keys (capabilities().topic_names_in_keys) one holding
// ":" or "|" raises ValueError "<arg> must not contain ':' or '|' on this
// store, got '<value>'". The extract form checks the name rules first.
bool check_topic_name(const Queue& q, std::string_view value, std::string_view arg);
bool extract_topic_name(const Queue& q, const BoundArgs& a, std::size_t i, std::string& out);

// A message id in the store's form: the 36-character UUID, or on a store
// with stream ids (capabilities().stream_message_ids) "<ms>-<seq>" in
// decimal digits; else ValueError naming `arg`.
bool check_message_id(const Queue& q, std::string_view value, std::string_view arg);

// A new tuple of `items`, taking ownership of each; null (the others
// released) when one of them is null.
PyObject* owned_tuple(std::initializer_list<PyObject*> items);

}  // namespace tarvon::py
