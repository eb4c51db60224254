// What the topic methods of VeZadad share: their group orders, the mode
// word parser and the tuple builder of their results. Interpreter lock held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <string>

#include "core/storage/topic_records.h"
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

// A new tuple of `items`, taking ownership of each; null (the others
// released) when one of them is null.
PyObject* owned_tuple(std::initializer_list<PyObject*> items);

}  // namespace tarvon::py
