/*
 * Fetches the vector model's files one after another into a subfolder of the model folder, takes a
 * single library out of the last one and then marks the folder as complete. The coroutine awaits
 * each download and hands the unpacking to a blocking worker. The first failure ends the run, so
 * the marker is written only after all the earlier steps have succeeded.
 */
#include "providers/llama/vector_install.h"

#include <system_error>

#include "core/local_classification/vector/vector_session.h"
#include "platform/archive_unpack.h"
#include "support/app_error.h"
#include "support/files.h"
#include "support/runtime.h"

namespace qv::providers::llama {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace vec = core::local_classification::vector;

namespace {

std::string fs_text(const std::error_code& ec) { return IoError::from_error_code(ec).display(); }

}  // namespace

Outcome extract_onnxruntime_library(const fs::path& archive, std::string_view member,
                                    const fs::path& target) {
  // The temporary file is a sibling of the target, its name plus ".unpack", so the rename stays
  // within one folder.
  fs::path temp = target;
  temp += ".unpack";
  auto taken = platform::unpack_member(archive, member, temp);
  if (!taken) {
    // A separate code, so that a failed clean-up can't replace the unpacker's own error.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(taken.error().text);
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) return std::unexpected(fs_text(ec));
  return {};
}

asio::awaitable<Outcome> install_vector_files(fs::path model_dir, ModelPins pins,
                                              const std::atomic<bool>& stop,
                                              DownloadProgress report) {
  const fs::path dir = model_dir / vec::kVectorFolder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) co_return std::unexpected(fs_text(ec));
  auto client = build_model_download_client(pins.extra_ca_file);
  if (!client) co_return std::unexpected(client.error());

  const auto files = pins.vector_files();
  for (const VectorFile& file : files) {
    auto got = co_await download_with_mirror(dir, file, stop, report, *client);
    if (!got) co_return got;
  }
  // vector_files() lists the runtime archive last, which makes back() the archive; a changed order
  // there would break this step.
  const fs::path package = dir / files.back().name;
  const std::string member = files.back().member;
  // Named: GCC 12 may destroy a callable made inside the co_await expression twice.
  auto unpack = [package, member, target = dir / vec::kRuntimeLibrary] {
    return extract_onnxruntime_library(package, member, target);
  };
  auto unpacked = co_await run_blocking(std::move(unpack));
  if (!unpacked) co_return unpacked;
  // remove() also returns false when the file is already gone; only a set error code counts as
  // failure.
  if (!fs::remove(package, ec) && ec) co_return std::unexpected(fs_text(ec));
  const std::string marker = R"({"pack":")" + std::string(vec::kPackId) + R"("})";
  if (auto written =
          files::atomic_write_file(files::real_file_env(), dir / vec::kReadyFile, marker);
      !written) {
    const AppError& e = written.error();
    co_return std::unexpected(e.io_error() ? e.io_error()->display() : e.text());
  }
  co_return Outcome{};
}

}  // namespace qv::providers::llama
