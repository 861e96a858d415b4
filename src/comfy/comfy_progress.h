// The stage of each running local video job, fed by one WebSocket watcher per job.
//
// A watcher listens on ComfyUI's socket under the job's request id (the client id of its
// prompt) and keeps the latest usable notice; it ends by itself when nobody asked for the job
// for the idle limit, and is stopped when the job ends. Lock order: the registry's mutex, then
// an entry's; the watcher takes only its entry's, and no lock is held across a wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/comfy/progress.h"

namespace qv::comfy {

struct ProgressLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  std::chrono::milliseconds retry{std::chrono::seconds(2)};
  // How often a watcher looks at its limits while a read waits.
  std::chrono::milliseconds tick{std::chrono::seconds(5)};
  std::chrono::milliseconds idle{std::chrono::seconds(180)};
  // A larger message is a read error: the connection is dropped.
  std::size_t max_message = std::size_t{64} << 20;
};

struct ComfyProgressReading {
  std::string label;
  std::optional<double> value;
  std::optional<double> max;
};

class ComfyProgressRegistry {
 public:
  explicit ComfyProgressRegistry(boost::asio::any_io_executor executor, ProgressLimits limits = {});
  ~ComfyProgressRegistry();
  ComfyProgressRegistry(const ComfyProgressRegistry&) = delete;
  ComfyProgressRegistry& operator=(const ComfyProgressRegistry&) = delete;

  // Keeps a live watcher for the request id: refreshes an existing one, else connects to
  // `endpoint`'s socket (at most the connect limit; a failure is left to the watcher's retries)
  // and starts one. Never fails.
  boost::asio::awaitable<void> ensure_progress_watcher(std::string request_id,
                                                       std::string endpoint);
  // The latest stage when it belongs to `prompt_id`.
  std::optional<ComfyProgressReading> read_comfy_progress(
      const std::string& request_id, const std::optional<std::string>& prompt_id) const;
  // Forgets the job and stops its watcher.
  void remove_comfy_progress(const std::string& request_id);

  // Whether an entry exists whose watcher still runs; for tests and diagnostics.
  bool watching(const std::string& request_id) const;

  struct Watch;

 private:
  boost::asio::any_io_executor executor_;
  ProgressLimits limits_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> entries_;
};

// The socket address of a job: "ws://" + host and port of `endpoint` + "/ws?clientId=" + id.
std::string comfy_socket_url(const std::string& endpoint, const std::string& request_id);

}  // namespace qv::comfy
