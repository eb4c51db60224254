// run_worker_loop: the body of VeZadad.run_worker. It turns the calling
// Python thread into a worker of the queue's store: it builds the run's
// scheduler from the queue's settings and the given task and queue
// configurations, registers the worker in the store's worker registry,
// starts the asyncio executor and the in-process runner, starts the worker
// thread that runs the scheduler's run loop, and then supervises
// (supervisor.h) until a stop is requested, draining for at most
// `drain_timeout_secs` before it tears the run down and removes the
// registry entry.
//
// Needs the interpreter lock; returns None, or null with the Python error
// set (a setting's ValueError before anything starts, or the exception a
// signal handler raised, after the run was torn down).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/py_queue/queue.h"
#include "python/py_task_config.h"

namespace tarvon::py {

struct RunWorkerArgs {
  PyObject* task_registry = nullptr;  // borrowed for the call
  std::vector<TaskConfig> task_configs;
  std::optional<std::vector<std::string>> queues;
  std::optional<uint64_t> drain_timeout_secs;
  std::optional<std::string> tags;
  std::optional<std::string> worker_id;
  std::optional<std::string> resources;
  int32_t threads = 1;
  int32_t async_concurrency = 100;
  std::optional<std::string> queue_configs;
  std::optional<std::string> pool;
  std::optional<std::string> app_path;
  std::optional<std::string> mesh_config;
};

PyObject* run_worker_loop(Queue& queue, RunWorkerArgs args);

}  // namespace tarvon::py
