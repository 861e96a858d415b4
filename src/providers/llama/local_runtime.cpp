/*
 * Drives the pinned llama.cpp programs for the classification pipeline: it verifies model files,
 * looks for a GPU, lists devices, starts a server and exchanges chat requests with it. The runtime
 * object holds the pins and options and passes most of the work to the pack's free functions.
 * Installing, verifying, listing and starting return the "unavailable" text when a pin they need
 * is absent, before any program is run. start_server moves the started server into a session;
 * post_chat then talks to it, and shut_down kills its process. Stop flags travel by reference, so
 * each must outlive the coroutine reading it.
 */
#include "providers/llama/local_runtime.h"

#include <memory>

#include "core/local_classification/classification_run.h"
#include "net/http_request.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::llama {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace lc = core::local_classification;

namespace {

constexpr std::string_view kStopped = "已停止分类";
// Used when the stop comes after a 2xx head, while the body is being read; kStopped covers a stop
// before that.
constexpr std::string_view kStoppedReading = "已停止本地分类任务";

// Prefers the I/O error carried inside, when there is one, over the general text.
std::string error_text(const AppError& e) {
  return e.io_error() ? e.io_error()->display() : e.text();
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> LlamaServerSession::post_chat(
    std::string body, const std::atomic<bool>& stop) {
  using Failed = std::unexpected<std::string>;
  // A stop that is already set sends nothing to the server.
  if (stop.load()) co_return Failed(std::string(kStopped));
  // 0: waiting for the head; 1: a 2xx head, the body follows; 2: another status, left unread.
  auto reached = std::make_shared<std::atomic<int>>(0);
  // Both values are shared with the head callback, which holds its own references to them. The
  // status is kept apart from the answer because a refused head is reported from here, whatever
  // result the send then gives.
  auto status = std::make_shared<std::atomic<long>>(0);
  net::HttpRequest request = server_.request("POST", "/v1/chat/completions");
  request.json_body(std::move(body));
  // A 503 stores status 503 and state 2 and returns false, which refuses the body; a 200 stores
  // state 1 and lets the body come.
  request.on_head = [reached, status](const net::HttpHead& head) {
    status->store(head.status);
    const bool ok = head.status >= 200 && head.status <= 299;
    reached->store(ok ? 1 : 2);
    return ok;
  };
  request.stop_when = [&stop] { return stop.load(); };
  // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto send = net::send_http_request(std::move(request));
  auto answer = co_await std::move(send);
  // Tested before the answer, so that a refused head is reported by its HTTP status and not as a
  // broken transfer.
  if (reached->load() == 2) {
    co_return Failed("本地推理返回 " + net::status_with_reason(status->load()));
  }
  if (answer) {
    if (answer->status < 200 || answer->status > 299) {
      co_return Failed("本地推理返回 " + net::status_with_reason(answer->status));
    }
    co_return std::move(answer->body);
  }
  const auto& e = answer.error();
  const bool head_seen = reached->load() == 1;
  // Both conditions are needed: a cancellation without the stop flag is reported below as an
  // ordinary failure.
  if (e.kind == net::HttpErrorKind::kCancelled && stop.load()) {
    co_return Failed(std::string(head_seen ? kStoppedReading : kStopped));
  }
  // After a 2xx head the failure lies in the transfer of the body, so the network hint is added;
  // before it the inference call itself is said to have failed.
  if (head_seen) co_return Failed(e.detail + std::string(lc::kNetworkHint));
  co_return Failed("本地推理失败：" + e.detail);
}

// Killing and waiting blocks, so it goes through run_blocking. The callable holds `this`: the
// session must stay alive until this coroutine ends.
asio::awaitable<void> LlamaServerSession::shut_down() {
  co_await run_blocking([this] { server_.process.kill_and_wait(); });
}

bool LlamaLocalRuntime::has_cuda_plan() const { return pins_.cuda_plan().has_value(); }

bool LlamaLocalRuntime::cuda_runtime_installed(const fs::path& model_dir) const {
  // The qualification is needed: inside the class the plain name finds this member, not the free
  // function.
  return llama::cuda_runtime_installed(model_dir, pins_.cuda_plan());
}

asio::awaitable<bool> LlamaLocalRuntime::probe_nvidia_gpu(const std::atomic<bool>& stop) {
  co_return co_await llama::probe_nvidia_gpu(stop, options_.probe);
}

asio::awaitable<std::optional<std::string>> LlamaLocalRuntime::install_cuda_runtime(
    const lc::RunEnv& env) {
  const auto plan = pins_.cuda_plan();
  if (!plan) co_return std::string(lc::kClassificationUnavailable);
  auto client = build_model_download_client(pins_.extra_ca_file);
  if (!client) co_return client.error();
  // The progress callback copies these two handles instead of holding `env`, which is only a
  // reference.
  auto classifier = env.classifier;
  auto events = env.events;
  const std::uint64_t total = plan->total_bytes();
  // Both packages count as one download: the second one's bytes follow the first one's.
  auto finished = std::make_shared<std::uint64_t>(0);
  const std::string first = plan->server.name;
  const std::uint64_t first_size = plan->server.size;
  // The package's own total is ignored in favour of the plan's. With a first package of 300 bytes,
  // 50 bytes of the second are reported as 350.
  DownloadProgress report = [classifier, events, total, first, first_size](
                                std::string_view name, std::uint64_t done, std::uint64_t) {
    const std::uint64_t before = name == first ? 0 : first_size;
    lc::report_gpu_components_download(*classifier, *events, before + done, total);
  };
  auto install =
      llama::install_cuda_runtime(classifier->model_dir(), *plan, classifier->stop_requested,
                                  std::move(report), std::move(*client));
  auto r = co_await std::move(install);
  if (r) co_return std::nullopt;
  co_return std::move(r.error());
}

// Returns nullopt when both files match their pins, else the error of the first that doesn't. This
// is no coroutine: the caller waits while the files are hashed.
std::optional<std::string> LlamaLocalRuntime::verify_local_model_files(
    const fs::path& model_dir) const {
  const auto model = pins_.model();
  const auto mmproj = pins_.mmproj();
  if (!model || !mmproj) return std::string(lc::kClassificationUnavailable);
  for (const auto& pin : {*model, *mmproj}) {
    if (auto r = verify_file_sha256(model_dir / pin.name, pin.sha256); !r) return r.error();
  }
  return std::nullopt;
}

// Failures are not thrown or returned apart: they are written into the listing's `end`, with
// `error` filled where there is a text.
asio::awaitable<lc::DeviceListing> LlamaLocalRuntime::list_devices(const fs::path& model_dir,
                                                                   const std::atomic<bool>& stop) {
  lc::DeviceListing listing;
  const auto plan = pins_.cuda_plan();
  if (!plan) {
    listing.end = lc::DeviceListing::End::kFailed;
    listing.error = std::string(lc::kClassificationUnavailable);
    co_return listing;
  }
  platform::ProcessOptions options;
  options.program = model_dir / plan->folder / plan->executable;
  options.args = {"--list-devices"};
  options.stdin_mode = platform::Stdio::Null;
  options.stdout_mode = platform::Stdio::Pipe;
  // Only stdout is read as the device list, so messages on stderr are dropped and cannot mix with
  // it.
  options.stderr_mode = platform::Stdio::Null;
  auto child = platform::ChildProcess::spawn(options);
  if (!child) {
    listing.end = lc::DeviceListing::End::kFailed;
    listing.error = error_text(child.error());
    co_return listing;
  }
  auto wait = wait_child_or_stop(*child, options_.list_devices_limit, stop, options_.timings);
  auto waited = co_await std::move(wait);
  switch (waited.end) {
    case ChildWait::End::kStopped:
      listing.end = lc::DeviceListing::End::kStopped;
      break;
    case ChildWait::End::kTimedOut:
      listing.end = lc::DeviceListing::End::kTimedOut;
      break;
    case ChildWait::End::kFailed:
      listing.end = lc::DeviceListing::End::kFailed;
      listing.error = std::move(waited.error);
      break;
    case ChildWait::End::kExited:
      if (!waited.output.status.success()) {
        // A failing exit code sets only the end; the output and any error text stay out of the
        // listing.
        listing.end = lc::DeviceListing::End::kExitFailure;
      } else {
        // The program's bytes need not be valid UTF-8, so invalid ones are replaced. `end` keeps
        // its default value here.
        listing.output = text::to_valid_utf8_lossy(waited.output.out);
      }
      break;
  }
  co_return listing;
}

asio::awaitable<std::expected<std::unique_ptr<lc::LocalModelServer>, std::string>>
LlamaLocalRuntime::start_server(const fs::path& model_dir, std::optional<lc::CudaDevice> device,
                                const std::atomic<bool>& stop) {
  // The same files the installed-checks test: the CPU plan's server, or the CUDA plan's.
  ServerLayout layout{.model_dir = model_dir};
  std::optional<CudaDevice> chosen;
  // The presence of a device chooses the build: with one, only the CUDA plan is needed; without
  // one, only the CPU plan.
  if (device) {
    const auto plan = pins_.cuda_plan();
    if (!plan) co_return std::unexpected(std::string(lc::kClassificationUnavailable));
    layout.cuda_folder = plan->folder;
    layout.cuda_executable = plan->executable;
    chosen = CudaDevice{device->id, device->name};
  } else {
    const auto plan = pins_.runtime_cpu_plan();
    if (!plan) co_return std::unexpected(std::string(lc::kClassificationUnavailable));
    layout.cpu_folder = plan->folder;
    layout.cpu_executable = plan->executable;
  }
  auto start =
      start_local_model_server(std::move(layout), std::move(chosen), stop, options_.timings);
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The session takes over the started server, so its process is now ended through the session's
  // shut_down.
  co_return std::make_unique<LlamaServerSession>(std::move(*started));
}

}  // namespace qv::providers::llama
