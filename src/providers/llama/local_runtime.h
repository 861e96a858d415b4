// The local pipeline's runtime over this pack: the pins, the GPU probe and the server, and the
// chat exchange with a started server.
#pragma once

#include <chrono>
#include <memory>

#include "core/local_classification/local_model_server.h"
#include "providers/llama/model_pack.h"

namespace qv::providers::llama {

// The server's folder and program come from the pins' plans (RuntimePlan, CudaPlan).
struct LocalRuntimeOptions {
  GpuProbe probe;
  ServerTimings timings;
  std::chrono::milliseconds list_devices_limit{20'000};
};

// The started server as the pipeline holds it.
class LlamaServerSession final : public core::local_classification::LocalModelServer {
 public:
  explicit LlamaServerSession(llama::LocalModelServer server) : server_(std::move(server)) {}
  std::string acceleration() const override { return server_.acceleration; }
  boost::asio::awaitable<std::expected<std::string, std::string>> post_chat(
      std::string body, const std::atomic<bool>& stop) override;
  boost::asio::awaitable<void> shut_down() override;
  const llama::LocalModelServer& server() const { return server_; }

 private:
  llama::LocalModelServer server_;
};

class LlamaLocalRuntime final : public core::local_classification::LocalModelRuntime {
 public:
  LlamaLocalRuntime(ModelPins pins, LocalRuntimeOptions options)
      : pins_(std::move(pins)), options_(std::move(options)) {}

  bool has_cuda_plan() const override;
  bool cuda_runtime_installed(const std::filesystem::path& model_dir) const override;
  boost::asio::awaitable<bool> probe_nvidia_gpu(const std::atomic<bool>& stop) override;
  boost::asio::awaitable<std::optional<std::string>> install_cuda_runtime(
      const core::local_classification::RunEnv& env) override;
  std::optional<std::string> verify_local_model_files(
      const std::filesystem::path& model_dir) const override;
  boost::asio::awaitable<core::local_classification::DeviceListing> list_devices(
      const std::filesystem::path& model_dir, const std::atomic<bool>& stop) override;
  boost::asio::awaitable<
      std::expected<std::unique_ptr<core::local_classification::LocalModelServer>, std::string>>
  start_server(const std::filesystem::path& model_dir,
               std::optional<core::local_classification::CudaDevice> device,
               const std::atomic<bool>& stop) override;

 private:
  ModelPins pins_;
  LocalRuntimeOptions options_;
};

}  // namespace qv::providers::llama
