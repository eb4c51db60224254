// Semaphore: a counting semaphore bounding the jobs a dispatch loop keeps in
// flight, and Permit, one taken share of it.
//
// acquire() waits for a free permit and hands it out as a Permit; the Permit
// gives it back when released or destroyed, exactly once, whichever comes
// first. Giving back never waits (the semaphore's mutex is only held for a
// count update), so a Permit may be released on a thread that holds the
// interpreter lock.
//
// Thread-safe; share the semaphore through std::shared_ptr.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tarvon::py {

class Semaphore;

class Permit {
 public:
  Permit() = default;
  Permit(std::shared_ptr<Semaphore> owner, size_t count) : owner_(std::move(owner)), count_(count) {}
  Permit(Permit&& other) noexcept = default;
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      release();
      owner_ = std::move(other.owner_);
      count_ = other.count_;
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permits back; later calls do nothing. True when this call
  // gave something back.
  bool release();
  bool held() const { return owner_ != nullptr; }

 private:
  std::shared_ptr<Semaphore> owner_;
  size_t count_ = 0;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits until a permit is free and takes it; an empty Permit (not held)
  // once the semaphore is closed.
  Permit acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return closed_ || available_ > 0; });
    if (closed_) return Permit();
    --available_;
    return Permit(shared_from_this(), 1);
  }

  // Ends every wait in acquire() and refuses later ones.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void add_permits(size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      available_ += n;
    }
    cv_.notify_all();
  }

  size_t available() const {
    std::lock_guard<std::mutex> lock(mu_);
    return available_;
  }

 private:
  explicit Semaphore(size_t permits) : available_(permits) {}

  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t available_;
  bool closed_ = false;
};

inline bool Permit::release() {
  if (owner_ == nullptr) return false;
  std::shared_ptr<Semaphore> owner = std::move(owner_);
  owner_.reset();
  owner->add_permits(count_);
  count_ = 0;
  return true;
}

}  // namespace tarvon::py
