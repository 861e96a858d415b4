// An in-process stand-in for the Dreamina CLI's result queries: each call takes the next scripted
// answer (files copied into a fresh folder under the fake's root, or an error), optionally after
// blocking until the test releases it. Blocked calls honour cancellation. Calls are counted and
// their arguments kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/running_jobs.h"
#include "providers/dreamina/dreamina_queries.h"

namespace qv::test {

class FakeDreaminaQueries : public providers::dreamina::DreaminaQueries {
 public:
  struct Answer {
    // Copied into the download folder under their own names.
    std::vector<std::filesystem::path> files;
    // Jimeng error text instead of files.
    std::optional<std::string> error;
    // Waits for release() first.
    bool block = false;
  };
  struct Call {
    std::string kind;  // "result" or "video"
    std::filesystem::path program;
    std::string submit_id;
    std::chrono::milliseconds interval{0};
    unsigned attempts = 0;
  };

  // Download folders are made under `root`.
  explicit FakeDreaminaQueries(std::filesystem::path root) : root_(std::move(root)) {}

  // Answers are taken in order; the last one repeats.
  void push(Answer answer);
  // Lets every blocked call (and those that block later) go on.
  void release();

  std::vector<Call> calls() const;
  // Calls that were blocked when their task was cancelled.
  int cancelled() const;
  // Waits (bounded) until at least `n` calls were made and, with `blocked`, are all waiting.
  bool wait_for_calls(std::size_t n, bool blocked = false,
                      std::chrono::seconds bound = std::chrono::seconds(60)) const;

  boost::asio::awaitable<Result<providers::dreamina::DreaminaDownload>> query_dreamina_result(
      std::filesystem::path program, std::string submit_id, std::chrono::milliseconds interval,
      unsigned attempts) override;
  boost::asio::awaitable<Result<providers::dreamina::DreaminaDownload>> query_dreamina_video(
      std::filesystem::path program, std::string submit_id) override;

 private:
  boost::asio::awaitable<Result<providers::dreamina::DreaminaDownload>> answer(Call call);

  std::filesystem::path root_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> answers_;
  Answer last_;
  std::vector<Call> calls_;
  std::vector<core::generation::CancelHandle> gates_;
  bool released_ = false;
  int blocked_ = 0;
  int cancelled_ = 0;
};

}  // namespace qv::test
