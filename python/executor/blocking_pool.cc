#include "python/executor/blocking_pool.h"

#include <system_error>
#include <utility>

#include "core/base/log.h"
#include "python/py/gil.h"

namespace tarvon::py {
namespace {

void log_received(const Job& job) {
  if (log_enabled(LogLevel::Info)) {
    log_info(kTaskExecutorLogTarget, "[tarvon] Task " + job.task_name + " [" + job.id + "] received");
  }
}

}  // namespace

void BlockingPool::submit(Job job, Permit permit) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(Item{std::move(job), std::move(permit)});
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker(); });
  } catch (const std::system_error&) {
    if (threads_.empty()) {
      Item now = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      results_.send(call_task_in_process(handles_, now.job));
      return;
    }
  }
  cv_.notify_one();
}

std::optional<BlockingPool::Item> BlockingPool::try_take() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Item item = std::move(queue_.front());
  queue_.pop_front();
  return item;
}

void BlockingPool::run(Item first, Done& done) {
  log_received(first.job);
  const auto run_start = std::chrono::steady_clock::now();
  AcquireGil gil;
  Item item = std::move(first);
  for (;;) {
    const int64_t start = monotonic_now_ns();
    done.emplace_back(call_task_holding_gil(handles_, item.job, start), std::move(item.permit));
    if (done.size() >= kMaxRun || std::chrono::steady_clock::now() - run_start >= kRunBudget) return;
    std::optional<Item> next = try_take();
    if (!next) return;
    item = std::move(*next);
    log_received(item.job);
  }
}

void BlockingPool::worker() {
  // Every job takes the interpreter lock; one thread state serves them all.
  KeepThreadState keep;
  Done done;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // closing, nothing left
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run(std::move(item), done);
    // Sent without the interpreter lock: a full channel waits for the
    // supervisor, which takes the lock.
    for (auto& [outcome, permit] : done) {
      results_.send(std::move(outcome));
      permit.release();
    }
    done.clear();  // what the jobs held goes before the next wait
    lock.lock();
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace tarvon::py
