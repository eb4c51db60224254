#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/py_queue/workflow_checks.h"

#include "python/py/checks.h"
#include "python/py/errors.h"
#include "python/py/ref.h"

namespace tarvon::py {
namespace {

std::string key(std::string_view where, std::string_view field) {
  if (where.empty()) return std::string(field);
  return std::string(where) + "." + std::string(field);
}

}  // namespace

bool check_python_expression(const std::optional<std::string>& text, std::string_view arg) {
  if (!text) return true;
  if (text->find('\0') != std::string::npos) {
    raise_value_error(std::string(arg) + " must not contain a NUL character: " + shown(*text));
    return false;
  }
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  flags.cf_flags = PyCF_ONLY_AST;
  const std::string file = "<" + std::string(arg) + ">";
  Ref tree = Ref::steal(Py_CompileStringExFlags(text->c_str(), file.c_str(), Py_eval_input, &flags, -1));
  if (tree) return true;
  // What the parser refuses (a syntax error, nesting past its depth) is the
  // caller's fault; anything else (out of memory) is raised as it is.
  if (!PyErr_ExceptionMatches(PyExc_SyntaxError) && !PyErr_ExceptionMatches(PyExc_RecursionError) &&
      !PyErr_ExceptionMatches(PyExc_ValueError)) {
    return false;
  }
  PyErr_Clear();
  raise_value_error(std::string(arg) + " must be a Python expression, got " + shown(*text));
  return false;
}

bool check_workflow_step(const std::string& name, const StepMetadata& meta, std::string_view where) {
  const std::string step = where.empty() ? std::string("name") : std::string(where) + " key";
  return check_name(name, step) && check_name(meta.task_name, key(where, "task_name")) &&
         check_optional_name(meta.queue, key(where, "queue")) &&
         check_min(meta.max_retries, 0, key(where, "max_retries")) &&
         check_min(meta.timeout_ms, 0, key(where, "timeout_ms")) &&
         check_python_expression(meta.args_template, key(where, "args_template")) &&
         check_python_expression(meta.kwargs_template, key(where, "kwargs_template")) &&
         check_python_expression(meta.fan_out, key(where, "fan_out")) &&
         check_python_expression(meta.fan_in, key(where, "fan_in")) &&
         check_python_expression(meta.condition, key(where, "condition"));
}

// A traceparent that is not W3C, or a tracestate out of its bounds, is no
// fault of the submission: the engine drops it (TraceContext::parse), as a
// bad header from upstream must not fail the work it came with.
bool check_trace_context(const std::optional<std::string>& traceparent,
                         const std::optional<std::string>& tracestate) {
  return check_no_nul(traceparent, "traceparent") && check_no_nul(tracestate, "tracestate");
}

bool check_no_nul(const std::optional<std::string>& text, std::string_view arg) {
  if (!text || text->find('\0') == std::string::npos) return true;
  raise_value_error(std::string(arg) + " must not contain a NUL character: " + shown(*text));
  return false;
}

}  // namespace tarvon::py
