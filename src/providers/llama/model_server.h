// The local model server: llama.cpp's `llama-server` of the model pack, started for one
// classification run on a free loopback port with a fresh key, waited for until "/health"
// answers 2xx, and ended with the run (the handle kills its process group when dropped). Also
// `wait_child_or_stop`, the stop-aware wait for an outside process's output.
//
// The key never stands on the command line, where every local user could read it from the
// process list: the server gets it in its environment (LLAMA_API_KEY), which only the same
// user can read.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async_process.h"
#include "platform/process.h"
#include "providers/llama/pins.h"

namespace qv::net {
struct HttpRequest;
}  // namespace qv::net

namespace qv::providers::llama {

// The waits of this file; tests shorten them. The defaults are the real ones.
struct ServerTimings {
  std::chrono::milliseconds stop_poll{100};        // wait_child_or_stop's look at the flag
  std::chrono::milliseconds ready_poll{250};       // between two "/health" rounds
  std::chrono::milliseconds ready_limit{120'000};  // "本地模型加载超时" after this
  std::chrono::milliseconds health_timeout{2'000};
  std::chrono::milliseconds connect_timeout{2'000};    // the handle's client
  std::chrono::milliseconds request_timeout{300'000};  // the handle's client
};

// How `wait_child_or_stop` ended.
struct ChildWait {
  enum class End { kExited, kFailed, kTimedOut, kStopped };
  End end = End::kExited;
  platform::CapturedOutput output;  // kExited
  std::string error;                // kFailed: the input-output error's description
};

// Collects the child's piped output and waits for its end, racing a limit (`limit`) and a
// watcher that reads `stop` at once and then every `timings.stop_poll`. On a limit or a stop the
// child's group is killed and reaped before the return.
boost::asio::awaitable<ChildWait> wait_child_or_stop(platform::ChildProcess& child,
                                                     std::chrono::milliseconds limit,
                                                     const std::atomic<bool>& stop,
                                                     const ServerTimings& timings = {});

// A CUDA device as the server's device listing names it.
struct CudaDevice {
  std::string id;    // e.g. "CUDA0"
  std::string name;  // display name
};

// "GPU · <name>（CUDA）" with a device, "CPU" without.
std::string acceleration_label(const std::optional<CudaDevice>& device);

// The server of one run. Moving keeps the process; dropping the handle kills its group.
struct LocalModelServer {
  platform::ChildProcess process;
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string api_key;   // lower-case UUIDv4
  std::string acceleration;
  std::chrono::milliseconds connect_timeout{2'000};
  std::chrono::milliseconds request_timeout{300'000};

  // A request to the server with the handle's client settings: no proxy, no redirects, the
  // connect and request limits, and the key as a bearer token.
  net::HttpRequest request(std::string method, std::string_view path) const;
};

// What a start needs besides the device: the pack's layout. The names come from the pack's
// plans, never from defaults here: the server started must be the file the installed-check
// tested, wherever the release archive puts it.
struct ServerLayout {
  std::filesystem::path model_dir;
  // The CPU server's folder and program (RuntimePlan); the CUDA ones (CudaPlan). The program
  // is a path relative to its folder ("build/bin/llama-server").
  std::string cpu_folder;
  std::string cpu_executable;
  std::string cuda_folder;
  std::string cuda_executable;
};

// The arguments of a start, in order: the device's (or "--n-gpu-layers" "0"
// "--no-mmproj-offload"), the model files, then host, port and the fixed settings.
std::vector<std::string> server_arguments(const std::filesystem::path& model_dir,
                                          const std::optional<CudaDevice>& device,
                                          std::uint16_t port);

// Starts the server (in the program's own folder, so that the libraries and back ends beside it
// are found) and waits until it answers. Texts: the socket's or file system's
// description, "本地模型启动失败：…", "已停止分类", "本地模型进程退出（exit code: N），请重新安装
// 或检查可用内存", "本地模型加载超时". A failed start leaves no process behind.
boost::asio::awaitable<std::expected<LocalModelServer, std::string>> start_local_model_server(
    ServerLayout layout, std::optional<CudaDevice> device, const std::atomic<bool>& stop,
    ServerTimings timings = {});

}  // namespace qv::providers::llama
