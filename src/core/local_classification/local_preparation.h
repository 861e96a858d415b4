// What the local classifier needs before its asset loop: the CUDA runtime when the machine has
// an NVIDIA GPU and a CUDA plan exists, the checked model files, a CUDA device if one can be
// used, the model server on it or on the CPU, and the vector model when it is installed. Every
// GPU problem falls back to the CPU; only the model files, the CPU server or a stop end the run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/local_classification/classification_run.h"
#include "core/local_classification/local_model_server.h"
#include "core/local_classification/vector/vector_session.h"

namespace qv::core::local_classification {

// The two CUDA packages together.
inline constexpr std::uint64_t kCudaDownloadBytes = 645'382'170;

// The first line of the form "CUDA<digits>: <name>[ (…]" (line end and surrounding white space
// removed): its id and its name up to the first " (". None when no line has that form.
std::optional<CudaDevice> parse_cuda_device_list(std::string_view listing);

// The server and the optional vector model of one run; both end with it.
struct LocalClassifierHandles {
  std::unique_ptr<LocalModelServer> server;
  std::optional<vector::VectorModel> vector;
};

// Runs the preparation steps in order, publishing "downloading", "loading", the acceleration
// text and the vector model's loading. Fails with the text that ends the run ("已停止分类", the
// model files' or the CPU server's text).
boost::asio::awaitable<std::expected<LocalClassifierHandles, std::string>> prepare_local_classifier(
    const RunEnv& env, LocalModelRuntime& runtime);

}  // namespace qv::core::local_classification
