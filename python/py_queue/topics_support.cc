#include "python/py_queue/topics_support.h"

#include "python/py/errors.h"

namespace tarvon::py {

bool parse_topic_mode(const std::string& word, TopicMode& out) {
  if (word == "fanout") {
    out = TopicMode::Fanout;
    return true;
  }
  if (word == "log") {
    out = TopicMode::Log;
    return true;
  }
  raise_value_error("unknown subscription mode '" + word + "' (expected 'fanout' or 'log')");
  return false;
}

PyObject* owned_tuple(std::initializer_list<PyObject*> items) {
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (tuple != nullptr) {
      PyTuple_SET_ITEM(tuple, i++, item);
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple;
}

}  // namespace tarvon::py
