// Fetching the vector model into `vector` of the model folder: the model and the tokenizer from
// the model hub's mirror or the hub, ONNX Runtime's archive from its release downloads, each
// against its pin; then only the runtime library is taken out of the archive, in process, the
// archive is deleted and `ready.json` is written last.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string_view>

#include "providers/llama/pinned_download.h"
#include "providers/llama/pins.h"

namespace qv::providers::llama {

// Takes `member` out of `archive` into `target` (through a sibling temporary file renamed over
// it, so a library already loaded from `target` is never rewritten in place). A missing member
// gives "<member>: Not found in archive"; other failures the unpacker's or the file system's
// text. Blocking.
Outcome extract_onnxruntime_library(const std::filesystem::path& archive, std::string_view member,
                                    const std::filesystem::path& target);

// The whole installation; the first failure ends it with its text (files fetched before it stay).
boost::asio::awaitable<Outcome> install_vector_files(std::filesystem::path model_dir,
                                                     ModelPins pins, const std::atomic<bool>& stop,
                                                     DownloadProgress report);

}  // namespace qv::providers::llama
