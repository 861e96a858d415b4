// A fair (first come, first served) counting semaphore for coroutines. A permit is an RAII
// value: it goes back when dropped, also when the task holding it is destroyed, and a task that
// is cancelled while waiting leaves the queue without taking a permit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace qv {

class AsyncSemaphore : public std::enable_shared_from_this<AsyncSemaphore> {
 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : sem_(std::move(o.sem_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    explicit operator bool() const { return sem_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<AsyncSemaphore> s) : sem_(std::move(s)) {}
    std::shared_ptr<AsyncSemaphore> sem_;
  };

  static std::shared_ptr<AsyncSemaphore> create(std::size_t permits);

  // Waits for a permit in arrival order. Throws boost::system::system_error
  // (operation_aborted) if the awaiting task is cancelled while it waits.
  boost::asio::awaitable<Permit> acquire();

  // Takes a permit now if one is free and nobody is waiting.
  Permit try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  void give_back();

  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace qv
