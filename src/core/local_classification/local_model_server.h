// What the local pipeline needs of the local model pack's runtime, wired by setup: the CUDA
// runtime and GPU facts, the model-file check, the device listing and the started server, whose
// chat endpoint the conversation uses. The implementation lives with the pack's peer.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv::core::local_classification {

struct RunEnv;

// A CUDA device as the server's device listing names it.
struct CudaDevice {
  std::string id;    // e.g. "CUDA0"
  std::string name;  // display name
  friend bool operator==(const CudaDevice&, const CudaDevice&) = default;
};

// The network hint every failure to read an answer ends with.
inline constexpr std::string_view kNetworkHint = "。请检查网络及系统代理设置后重试";

// The running server of one run. Dropping it kills the process.
class LocalModelServer {
 public:
  virtual ~LocalModelServer() = default;
  // "GPU · <name>（CUDA）" or "CPU", fixed at the start.
  virtual std::string acceleration() const = 0;
  // POSTs `body` (JSON) to "/v1/chat/completions" with the key as a bearer token and returns the
  // answer's body text. `stop` is read before sending and every 100 ms after: "已停止分类" until
  // the answer's head arrived, "已停止本地分类任务" while its body is read. Other failures:
  // "本地推理失败：" + the client's text; "本地推理返回 <code> <reason>" for a status outside
  // 2xx (its body unread); a broken body's text and causes + the network hint.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> post_chat(
      std::string body, const std::atomic<bool>& stop) = 0;
  // Terminates the process and waits until it has ended.
  virtual boost::asio::awaitable<void> shut_down() = 0;
};

// How "--list-devices" of the CUDA server ended.
struct DeviceListing {
  enum class End { kListed, kStopped, kTimedOut, kFailed, kExitFailure };
  End end = End::kListed;
  std::string output;  // kListed: standard output, invalid UTF-8 replaced
  std::string error;   // kFailed: why it could not be started or read
};

class LocalModelRuntime {
 public:
  virtual ~LocalModelRuntime() = default;
  // A CUDA plan exists for this platform (without one no GPU download is tried).
  virtual bool has_cuda_plan() const = 0;
  virtual bool cuda_runtime_installed(const std::filesystem::path& model_dir) const = 0;
  virtual boost::asio::awaitable<bool> probe_nvidia_gpu(const std::atomic<bool>& stop) = 0;
  // Installs the CUDA runtime, reporting with `report_gpu_components_download`; the error text.
  virtual boost::asio::awaitable<std::optional<std::string>> install_cuda_runtime(
      const RunEnv& env) = 0;
  // `model.gguf`, then `mmproj.gguf`, against their pins; the first failure's text. Blocking.
  virtual std::optional<std::string> verify_local_model_files(
      const std::filesystem::path& model_dir) const = 0;
  // Runs the CUDA server with "--list-devices" under its 20 s limit, reading `stop` every 100 ms.
  virtual boost::asio::awaitable<DeviceListing> list_devices(const std::filesystem::path& model_dir,
                                                             const std::atomic<bool>& stop) = 0;
  // Starts the server on `device` or, without one, on the CPU, and waits until it answers.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<LocalModelServer>, std::string>>
  start_server(const std::filesystem::path& model_dir, std::optional<CudaDevice> device,
               const std::atomic<bool>& stop) = 0;
};

}  // namespace qv::core::local_classification
