// The running picture describes, by job key, and the cancel signal of each.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace qv::understanding {

// A one-shot cancel signal: one buffered slot, so a cancel sent before anyone waits is kept.
using DescribeCancel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A key stays until its describe ends, so a second describe under the same key is refused rather
// than queued; its signal can be taken once. Safe from any thread.
class DescribeJobs {
 public:
  // False when a describe under `key` is still running.
  bool begin(const std::string& key, std::shared_ptr<DescribeCancel> signal) {
    std::lock_guard lock(mu_);
    return jobs_.try_emplace(key, std::move(signal)).second;
  }
  // Sends the running describe's cancel, once; nothing running is no failure.
  void cancel(const std::string& key) {
    std::shared_ptr<DescribeCancel> signal;
    {
      std::lock_guard lock(mu_);
      auto it = jobs_.find(key);
      if (it == jobs_.end()) return;
      signal = std::exchange(it->second, nullptr);
    }
    if (signal) signal->try_send(boost::system::error_code{});
  }
  void end(const std::string& key) {
    std::lock_guard lock(mu_);
    jobs_.erase(key);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DescribeCancel>, std::less<>> jobs_;
};

}  // namespace qv::understanding
