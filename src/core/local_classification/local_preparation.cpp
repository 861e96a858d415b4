/*
 * Brings a run from nothing to a running model server, as one coroutine whose steps build on each
 * other. The CUDA runtime has to be in place before devices can be listed, the listing decides
 * whether a GPU start is tried, and the CPU start is the fallback for whatever left no server. The
 * parsing helpers turn the listing's text into a device or a reason for using the CPU, and that
 * reason ends up in the acceleration text. The stop flag is read again between the long steps, so
 * that a stop isn't mistaken for a GPU problem.
 */
#include "core/local_classification/local_preparation.h"

#include <exception>

#include "support/exception_what.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

constexpr std::string_view kStopped = "已停止分类";

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at the first ": " and then cuts the name at its first " (". For "  CUDA0: Card A (8 GB)"
// the trimmed line gives the id "CUDA0" and the name "Card A". Lines of another form, such as
// headings, give nullopt, so the caller can go on to the next one.
std::optional<CudaDevice> parse_device_line(std::string_view line) {
  line = trim(line);
  const auto colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view id = line.substr(0, colon);
  // The size test rejects a bare "CUDA", which the digit loop below would let through because it
  // has no characters to check.
  if (!id.starts_with("CUDA") || id.size() == 4) return std::nullopt;
  for (char c : id.substr(4)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::string_view name = line.substr(colon + 2);
  if (const auto paren = name.find(" ("); paren != std::string_view::npos) {
    name = name.substr(0, paren);
  }
  return CudaDevice{std::string(id), std::string(name)};
}

// Where the device listing leaves the GPU: a device, or the reason the CPU is used.
struct DeviceChoice {
  std::optional<CudaDevice> device;
  std::string cpu_reason;
};

// Each case sets either the device or the reason, not both; the caller takes an empty device as
// the order to use the CPU. The stopped case is no error here: the caller finds no server, reads
// the stop flag and ends the run.
DeviceChoice choose_device(const DeviceListing& listing) {
  DeviceChoice choice;
  switch (listing.end) {
    case DeviceListing::End::kStopped:
      choice.cpu_reason = kStopped;
      break;
    case DeviceListing::End::kTimedOut:
      choice.cpu_reason = "GPU 检测超时";
      break;
    case DeviceListing::End::kFailed:
      choice.cpu_reason = "GPU 检测失败：" + listing.error;
      break;
    case DeviceListing::End::kExitFailure:
      choice.cpu_reason = "GPU 驱动不可用";
      break;
    case DeviceListing::End::kListed:
      choice.device = parse_cuda_device_list(listing.output);
      if (!choice.device) choice.cpu_reason = "未检测到可用的 CUDA GPU";
      break;
  }
  return choice;
}

}  // namespace

std::optional<CudaDevice> parse_cuda_device_list(std::string_view listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    // Without a line break `end` is npos and substr takes the whole rest, so a last line that
    // isn't terminated is still parsed before the loop breaks.
    const std::string_view line = listing.substr(0, end);
    if (auto device = parse_device_line(line)) return device;
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<LocalClassifierHandles, std::string>> prepare_local_classifier(
    const RunEnv& env, LocalModelRuntime& runtime) {
  using Failed = std::unexpected<std::string>;
  LocalClassifier& classifier = *env.classifier;
  ClassifierEvents& events = *env.events;
  const auto& stop = classifier.stop_requested;
  const std::filesystem::path model_dir = classifier.model_dir();

  // 1–2: the CUDA runtime, fetched only with a plan for this platform and a GPU present.
  std::optional<std::string> cuda_error;
  // The order of the conditions matters: the GPU probe is awaited only when the runtime is absent
  // and a plan exists. An install error is kept for the acceleration text instead of ending the
  // run.
  if (!runtime.cuda_runtime_installed(model_dir) && runtime.has_cuda_plan() &&
      co_await runtime.probe_nvidia_gpu(stop)) {
    report_gpu_components_download(classifier, events, 0, kCudaDownloadBytes);
    cuda_error = co_await runtime.install_cuda_runtime(env);
  }
  if (stop.load()) co_return Failed(std::string(kStopped));

  publish(classifier, events, [](ClassifierStatus& s) {
    s.phase = "loading";
    s.message = "正在加载本地模型";
  });
  // Holds the failure text, so empty means the files passed. An exception from the check becomes
  // such a text too and ends the run the same way.
  std::optional<std::string> files_failed;
  try {
    files_failed =
        co_await run_blocking([&] { return runtime.verify_local_model_files(model_dir); });
  } catch (...) {
    files_failed = exception_what(std::current_exception()).value_or("unknown failure");
  }
  if (files_failed) co_return Failed(std::move(*files_failed));
  if (stop.load()) co_return Failed(std::string(kStopped));

  DeviceChoice choice;
  // Asked a second time because the step above may just have installed the runtime.
  if (!runtime.cuda_runtime_installed(model_dir)) {
    choice.cpu_reason = "未安装 NVIDIA CUDA 组件";
  } else {
    auto list = runtime.list_devices(model_dir, stop);
    const DeviceListing listing = co_await std::move(list);
    choice = choose_device(listing);
  }

  LocalClassifierHandles handles;
  std::string acceleration;
  if (choice.device) {
    // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
    auto start_gpu = runtime.start_server(model_dir, choice.device, stop);
    auto gpu = co_await std::move(start_gpu);
    if (gpu) {
      handles.server = std::move(*gpu);
      acceleration = handles.server->acceleration();
    } else {
      choice.cpu_reason = std::move(gpu.error());
    }
  }
  // Reached without a server both when no device was chosen and when the GPU start failed. The
  // stop flag is read first, as a stop during the listing or the GPU start would otherwise lead to
  // a CPU server being started.
  if (!handles.server) {
    if (stop.load()) co_return Failed(std::string(kStopped));
    auto start_cpu = runtime.start_server(model_dir, std::nullopt, stop);
    auto cpu = co_await std::move(start_cpu);
    if (!cpu) co_return Failed(std::move(cpu.error()));
    handles.server = std::move(*cpu);
    acceleration = "CPU · " + choice.cpu_reason + "，已回退 CPU";
  }
  if (cuda_error) acceleration = "CPU · GPU 组件下载未完成，已回退 CPU：" + *cuda_error;
  publish(classifier, events, [&](ClassifierStatus& s) { s.acceleration = acceleration; });

  if (vector::vector_model_installed(model_dir)) {
    report_vector_model_loading(classifier, events);
    // Starts as an error so that the variable exists before the try block; the load or the handler
    // overwrites it. A failed load is only reported, and the run goes on with `handles.vector`
    // empty.
    std::expected<vector::VectorModel, std::string> loaded =
        std::unexpected(std::string("unknown failure"));
    try {
      loaded = co_await run_blocking([&] { return vector::load_vector_session(model_dir); });
    } catch (...) {
      loaded =
          std::unexpected(exception_what(std::current_exception()).value_or("unknown failure"));
    }
    if (loaded) {
      handles.vector = std::move(*loaded);
    } else {
      report_vector_load_failure(classifier, events, loaded.error());
    }
  }
  co_return std::move(handles);
}

}  // namespace qv::core::local_classification
