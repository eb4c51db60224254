// VeZadad.effective_retention: the retention document the elected cleaner
// last published for the queue's namespace, read back in canonical form.
#include <optional>
#include <string>

#include "core/base/log.h"
#include "core/records/retention_doc.h"
#include "python/method_frame.h"
#include "python/py/class_def.h"
#include "python/py/convert.h"
#include "python/py/errors.h"
#include "python/py_queue/coord_dict.h"
#include "python/py_queue/queue.h"
#include "python/py_queue/vezadad.h"

namespace tarvon::py {
namespace {

constexpr const char* kRetentionTarget = "tarvon_core::scheduler::retention";
const Signature kEffectiveSig{"VeZadad.effective_retention()", {}, 0};

// A document that does not read is the publisher's fault, not the caller's:
// it is logged and reads as nothing published.
Result<std::optional<std::string>> load_effective_retention(const Storage& storage,
                                                            const std::optional<std::string>& ns) {
  auto stored = storage.get_setting(effective_retention_key(ns));
  if (!stored) return fail(std::move(stored.error()));
  if (!*stored) return std::optional<std::string>();
  auto doc = read_effective_retention(**stored);
  if (!doc) {
    log_warn(kRetentionTarget, "published retention document for " + ns.value_or("default") +
                                   " is unparseable: " + doc.error().text());
    return std::optional<std::string>();
  }
  return std::optional<std::string>(doc->serialize());
}

PyObject* effective_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method_frame<Queue>(self, kEffectiveSig, args, nargs, kwnames, [](Queue& q, BoundArgs&) -> PyObject* {
    auto doc = with_store(q, [&](const Storage& s) { return load_effective_retention(s, q.config.ns); });
    if (!doc) return raise_core_error(doc.error());
    return py_optional(*doc, [](const std::string& text) { return py_str(text); });
  });
}

MethodGroup retention_group() {
  MethodGroup g;
  g.order = kCoreAdministrationGroup + 43;
  g.methods = {
      {"effective_retention", as_method(effective_retention), METH_FASTCALL | METH_KEYWORDS,
       "effective_retention($self)\n--\n\n"
       "The retention windows the elected cleaner last published for this\n"
       "queue's namespace, as a JSON document, or ``None`` if no worker has\n"
       "swept yet. See ``BINDING_CONTRACT.md``."},
  };
  return g;
}

const GroupRegistrar kRetentionGroup(vezadad_class(), retention_group());

}  // namespace
}  // namespace tarvon::py
