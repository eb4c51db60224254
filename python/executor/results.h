// The results channel of a worker run and its sending ends.
//
// One bounded channel of TaskOutcome per run; the thread that called the
// run is its only receiver. Every sending end is a ResultSender: it counts
// itself on the channel while it lives, so the channel closes (and the
// receiver sees it disconnected) once the last sending end is gone.
#pragma once

#include <memory>
#include <utility>

#include "core/scheduler/result_types.h"
#include "core/base/channel.h"

namespace tarvon::py {

using ResultsChannel = BoundedChannel<TaskOutcome>;

class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<ResultsChannel> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->add_sender();
  }
  ResultSender(const ResultSender& other) : ResultSender(other.channel_) {}
  ResultSender(ResultSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ResultSender& operator=(const ResultSender&) = delete;
  ResultSender& operator=(ResultSender&&) = delete;
  ~ResultSender() {
    if (channel_) channel_->drop_sender();
  }

  // Waits while the channel is full; false (outcome dropped) when it is
  // closed. Never call with the interpreter lock held.
  bool send(TaskOutcome outcome) const { return channel_ && channel_->send(std::move(outcome)); }

  // Offers the outcome without waiting.
  TrySend try_send(TaskOutcome outcome) const {
    if (!channel_) return TrySend::Closed;
    return channel_->try_send(std::move(outcome));
  }

  const std::shared_ptr<ResultsChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<ResultsChannel> channel_;
};

}  // namespace tarvon::py
