#include "python/py_queue/workflow_frame.h"

#include "python/py/errors.h"

namespace tarvon::py {

std::shared_ptr<const WorkflowStore> open_workflow_store(const Queue& queue) {
  if (auto cached = queue.workflows->get()) return cached;
  // Opening shares the queue's connections and reads nothing: the queue's
  // own migration (on open, or migrate()) creates the workflow tables too.
  auto opened = [&] {
    ReleaseGil released;
    return queue.storage.workflow_store(queue.config.ns);
  }();
  if (!opened) {
    raise_core_error(opened.error());
    return nullptr;
  }
  return queue.workflows->offer(std::move(*opened));
}

}  // namespace tarvon::py
