// The local model pack in the classifier's model folder: the markers that say it (or its CUDA
// runtime) is installed, the NVIDIA GPU probe, the two installations, and the engine's
// `ModelPack` made from them. Everything is fetched through the pinned download; an entry of
// the pins that is not pinned is never fetched, unpacked or run.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/local_classification/classification_task.h"
#include "providers/llama/model_server.h"
#include "providers/llama/pinned_download.h"
#include "providers/llama/pins.h"

namespace qv::providers::llama {

// How the GPU is looked for: the nvidia-smi programs tried in order, each given `limit`.
struct GpuProbe {
  std::vector<std::filesystem::path> candidates;
  std::chrono::milliseconds limit{10'000};
  ServerTimings timings;  // its stop_poll
};

// "/usr/bin/nvidia-smi", then the first "nvidia-smi" on PATH (when another file).
std::vector<std::filesystem::path> nvidia_smi_candidates();

// True when each of the CPU server, `ready.json`, `model.gguf` and `mmproj.gguf` is a regular
// file, tested in that order; false without a CPU plan.
bool local_pack_installed(const std::filesystem::path& model_dir, const ModelPins& pins);

// True when `runtime-cuda/ready.txt` holds exactly the 64 digits of the CUDA server's pin and
// each required file exists; false without a CUDA plan.
bool cuda_runtime_installed(const std::filesystem::path& model_dir,
                            const std::optional<CudaPlan>& plan);

// Runs each candidate that is a file with "--query-gpu=name" "--format=csv,noheader"; true for
// the first that exits with 0 and prints something. Gives a candidate up after `probe.limit`
// (killing its group), and returns false at once when `stop` is seen. Never fails.
boost::asio::awaitable<bool> probe_nvidia_gpu(const std::atomic<bool>& stop, const GpuProbe& probe);

// Fetches and unpacks both CUDA packages into the plan's folder, deleting the marker first and
// writing it last.
boost::asio::awaitable<Outcome> install_cuda_runtime(std::filesystem::path model_dir, CudaPlan plan,
                                                     const std::atomic<bool>& stop,
                                                     DownloadProgress report,
                                                     ModelDownloadClient client);

// The pack installation: the model files, the CPU server (unpacked), the notices and
// `ready.json`; then, with a CUDA plan and a GPU, the CUDA runtime. "已停止下载" when a stop is
// seen between the steps. A failed CUDA step fails the installation but leaves the pack
// installed. Without pinned model files or CPU plan: "本地分类暂不可用".
boost::asio::awaitable<Outcome> local_model_install_plan(std::filesystem::path model_dir,
                                                         ModelPins pins,
                                                         const std::atomic<bool>& stop,
                                                         DownloadProgress report, GpuProbe probe);

// The exact text of THIRD-PARTY-NOTICES.txt (every line ends with CRLF).
std::string third_party_notices();

// Publishes `message` by the file name ("正在下载视觉组件" for mmproj.gguf, "正在下载图像识别模型"
// for model.gguf, "正在下载运行组件" for every other) with the two byte counts; the phase stays.
void report_download_progress(core::local_classification::LocalClassifier& classifier,
                              core::local_classification::ClassifierEvents& events,
                              std::string_view name, std::uint64_t done, std::uint64_t total);

// The engine's seam over this pack. `vector_model_installed` tests the four files of the
// vector folder as regular files (model, tokenizer, runtime library, marker).
class LlamaModelPack : public core::local_classification::ModelPack {
 public:
  LlamaModelPack(ModelPins pins, GpuProbe probe)
      : pins_(std::move(pins)), probe_(std::move(probe)) {}

  std::optional<core::local_classification::RuntimePlan> runtime_cpu_plan() const override;
  bool local_pack_installed(const std::filesystem::path& model_dir) const override;
  bool vector_model_installed(const std::filesystem::path& model_dir) const override;
  boost::asio::awaitable<std::optional<std::string>> install(
      const core::local_classification::RunEnv& env) override;
  boost::asio::awaitable<std::optional<std::string>> install_vector(
      const core::local_classification::RunEnv& env) override;

  const ModelPins& pins() const { return pins_; }

 private:
  ModelPins pins_;
  GpuProbe probe_;
};

}  // namespace qv::providers::llama
