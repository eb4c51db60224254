/*
 * Checks topic arguments against what the store in use can hold and builds result tuples. The
 * checks ask the store's capabilities, so the same name or id may pass on one store and raise on
 * another. A false or null result comes with the Python error set.
 */
#include "python/py_queue/topics_support.h"

#include "python/py/errors.h"
#include "python/py/checks.h"

namespace tarvon::py {

// Case matters, and `out` is left untouched on failure.
bool parse_topic_mode(const std::string& word, TopicMode& out) {
  if (word == "fanout") {
    out = TopicMode::Fanout;
    return true;
  }
  if (word == "log") {
    out = TopicMode::Log;
    return true;
  }
  raise_value_error("unknown subscription mode " + shown(word) + " (expected 'fanout' or 'log')");
  return false;
}

bool check_topic_name(const Queue& q, std::string_view value, std::string_view arg) {
  if (!q.storage.capabilities().topic_names_in_keys || value.find_first_of(":|") == std::string_view::npos) return true;
  raise_value_error(std::string(arg) + " must not contain ':' or '|' on this store, got " + shown(value));
  return false;
}

bool extract_topic_name(const Queue& q, const BoundArgs& a, std::size_t i, std::string& out) {
  return extract_name(a, i, out) && check_topic_name(q, out, a.name(i));
}

bool check_message_id(const Queue& q, std::string_view value, std::string_view arg) {
  if (!q.storage.capabilities().stream_message_ids) return check_id(value, arg);
  const std::size_t dash = value.find('-');
  auto digits = [](std::string_view part) {
    // Twenty digits fit the largest unsigned 64-bit number, 18446744073709551615. So
    // 1700000000000-0 passes, while 5- and 1-2-3 fail.
    return !part.empty() && part.size() <= 20 && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (dash != std::string_view::npos && digits(value.substr(0, dash)) && digits(value.substr(dash + 1))) return true;
  raise_value_error(std::string(arg) + " must be a message id (<ms>-<seq>, as the read calls return them), got " +
                    shown(value));
  return false;
}

PyObject* owned_tuple(std::initializer_list<PyObject*> items) {
  bool complete = true;
  // Looks at all items first, so the tuple is never partly filled.
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (tuple != nullptr) {
      // Steals the reference, so only the other branch releases items.
      PyTuple_SET_ITEM(tuple, i++, item);
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple;
}

}  // namespace tarvon::py
