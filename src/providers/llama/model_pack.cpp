/*
 * Downloads the pinned model files and server archives into the model folder, unpacks them, and
 * tells from the files on disk what is installed. The pack comes first, then the CUDA runtime if
 * there is a plan and a GPU answers the probe. Marker files link the installers to the checks:
 * each is written after the files it stands for, so a first installation broken off halfway does
 * not count as done. LlamaModelPack offers this to the engine, turning outcomes into optional
 * error texts and download callbacks into published progress. The stop flag passes by reference
 * through the whole chain and must outlive it.
 */
#include "providers/llama/model_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>

#include "core/local_classification/local_classifier.h"
#include "core/local_classification/vector/vector_install.h"
#include "core/local_classification/vector/vector_session.h"
#include "platform/process.h"
#include "providers/llama/vector_install.h"
#include "support/app_error.h"
#include "support/runtime.h"

extern "C" {
// The licence text lies between these two symbols, the second being one past its last byte. Its
// length is their difference; no terminating zero is relied on.
extern const char qv_llama_apache_license_begin[];
extern const char qv_llama_apache_license_end[];
}

namespace qv::providers::llama {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kStoppedDownload = "已停止下载";
constexpr std::string_view kCudaMarker = "ready.txt";

// Kept with plain LF ends; third_party_notices converts them to CRLF.
constexpr std::string_view kGgmlMit =
    "MIT License\n"
    "\n"
    "Copyright (c) 2023-2026 The ggml authors\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

std::string errno_text(int err) { return IoError::from_errno(err).display(); }

// The error_code overload makes an unreadable or missing path count as "not a file" instead of
// throwing. Symbolic links are followed.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Writes `text` whole in place of any earlier file.
Outcome write_text(const fs::path& path, std::string_view text) {
  // The old content is gone once the file is opened, so a failed write can leave a short file. A
  // short CUDA marker does not count as installed, because its whole text is compared.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with the rest; an interrupted
    // call is simply repeated.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Each line of `text` ended with CRLF (a last line without an end gets one).
void append_crlf_lines(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without this, text that already has CRLF ends would get "\r\r\n". For example "a\r\nb"
    // becomes "a\r\nb\r\n".
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    out.append("\r\n");
    // Must leave here: npos + 1 wraps to 0, so nothing would be removed and the loop would never
    // end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Text of blanks alone becomes empty, which is how the GPU probe tells a bare newline from a GPU
// name.
std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Runs the extraction through run_blocking. The callable owns copies of the path and names but
// only refers to `stop`, so that extraction can be stopped while it runs.
asio::awaitable<Outcome> unpack(fs::path model_dir, std::string archive, std::string folder,
                                std::string executable, const std::atomic<bool>& stop) {
  // Named: GCC 12 may destroy a callable made inside the co_await expression twice.
  auto work = [=, &stop] {
    return extract_runtime_zip(model_dir, archive, folder, executable, stop);
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace

std::vector<fs::path> nvidia_smi_candidates() {
  std::vector<fs::path> out = {"/usr/bin/nvidia-smi"};
  // The comparison is of path text: a link elsewhere on PATH to the same program is still added as
  // a second candidate.
  if (auto found = platform::find_in_path("nvidia-smi"); found && *found != out.front()) {
    out.push_back(*found);
  }
  return out;
}

bool local_pack_installed(const fs::path& model_dir, const ModelPins& pins) {
  const auto plan = pins.runtime_cpu_plan();
  if (!plan) return false;
  // Only presence is tested, so this is cheap to call; neither the hashes of the files nor the
  // text of ready.json are looked at.
  return is_file(model_dir / plan->folder / plan->executable) &&
         is_file(model_dir / "ready.json") && is_file(model_dir / kModelFile) &&
         is_file(model_dir / kMmprojFile);
}

bool cuda_runtime_installed(const fs::path& model_dir, const std::optional<CudaPlan>& plan) {
  if (!plan) return false;
  std::ifstream in(model_dir / plan->folder / kCudaMarker, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  // An exact comparison, so a trailing newline in the marker would fail it. When the pin of the
  // server package changes, an older marker no longer matches and the runtime counts as not
  // installed.
  if (text.str() != plan->server.sha256) return false;
  for (const auto& f : plan->required) {
    // The required paths are relative to the model folder, not to the plan's folder.
    if (!is_file(model_dir / f)) return false;
  }
  return true;
}

asio::awaitable<bool> probe_nvidia_gpu(const std::atomic<bool>& stop, const GpuProbe& probe) {
  if (stop.load()) co_return false;
  for (const auto& candidate : probe.candidates) {
    if (!is_file(candidate)) continue;
    platform::ProcessOptions options;
    options.program = candidate;
    options.args = {"--query-gpu=name", "--format=csv,noheader"};
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(options);
    // A program that cannot be started only rules out this candidate; the next is still tried.
    if (!child) continue;
    // The limit holds for each candidate, not for the whole probe: two hanging programs with the
    // default 10 seconds take about 20.
    auto waited = co_await wait_child_or_stop(*child, probe.limit, stop, probe.timings);
    if (waited.end == ChildWait::End::kStopped) co_return false;
    // A timeout, a failing exit code or blank output falls through to the next candidate.
    if (waited.end == ChildWait::End::kExited && waited.output.status.success() &&
        !trimmed(waited.output.out).empty()) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<Outcome> install_cuda_runtime(fs::path model_dir, CudaPlan plan,
                                              const std::atomic<bool>& stop,
                                              DownloadProgress report, ModelDownloadClient client) {
  // Downloaded before the marker is touched, so a failure here leaves an earlier installation
  // still marked as ready.
  if (auto r = co_await download_pinned_file(model_dir, plan.server, stop, report, client); !r) {
    co_return r;
  }
  const fs::path marker = model_dir / plan.folder / kCudaMarker;
  std::error_code ec;
  // Unpacking changes the folder's files, so from here until the end it must not look installed.
  // remove returns false without an error when there was no marker, as on a first installation;
  // only false with an error is a failure.
  if (!fs::remove(marker, ec) && ec) {
    co_return std::unexpected(IoError::from_error_code(ec).display());
  }
  if (auto r = co_await unpack(model_dir, plan.server.name, plan.folder, plan.executable, stop);
      !r) {
    co_return r;
  }
  if (auto r = co_await download_pinned_file(model_dir, plan.libs, stop, report, client); !r) {
    co_return r;
  }
  if (auto r = co_await unpack(model_dir, plan.libs.name, plan.folder, plan.executable, stop); !r) {
    co_return r;
  }
  // Reached only after both packages are unpacked. The text is the hash that
  // cuda_runtime_installed compares, written without a line end.
  co_return write_text(marker, plan.server.sha256);
}

asio::awaitable<Outcome> local_model_install_plan(fs::path model_dir, ModelPins pins,
                                                  const std::atomic<bool>& stop,
                                                  DownloadProgress report, GpuProbe probe) {
  const auto plan = pins.runtime_cpu_plan();
  const auto model = pins.model();
  const auto mmproj = pins.mmproj();
  // All three pins are checked before the folder is made or anything is fetched.
  if (!plan || !model || !mmproj) {
    co_return std::unexpected(std::string(core::local_classification::kClassificationUnavailable));
  }
  auto client = build_model_download_client(pins.extra_ca_file);
  if (!client) co_return std::unexpected(client.error());
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  // The error code is tested and not the return value, which is also false when the folder already
  // exists.
  if (ec) co_return std::unexpected(IoError::from_error_code(ec).display());

  const std::vector<PinnedFile> files = {*model, *mmproj, plan->archive};
  // The list is a local of the coroutine, so the reference to each file stays valid across the
  // awaits.
  for (const auto& file : files) {
    if (auto r = co_await download_pinned_file(model_dir, file, stop, report, *client); !r) {
      co_return r;
    }
  }
  // A stop may be set just after the last download has succeeded; this keeps the unpacking from
  // starting.
  if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
  if (auto r = co_await unpack(model_dir, plan->archive.name, plan->folder, plan->executable, stop);
      !r) {
    co_return r;
  }
  if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
  if (auto r = write_text(model_dir / "THIRD-PARTY-NOTICES.txt", third_party_notices()); !r) {
    co_return r;
  }
  // Written last of the pack's own files, since local_pack_installed requires it. The JSON is
  // joined by hand without escaping, so kPackVersion must contain no quotes or backslashes.
  if (auto r = write_text(model_dir / "ready.json",
                          R"({"pack":")" + std::string(kPackVersion) + R"("})");
      !r) {
    co_return r;
  }
  // Linux has no CUDA plan of its own: without one the GPU is not even looked for.
  if (auto cuda = pins.cuda_plan(); cuda && co_await probe_nvidia_gpu(stop, probe)) {
    if (auto r = co_await install_cuda_runtime(model_dir, *cuda, stop, report, *client); !r) {
      co_return r;
    }
  }
  // The probe returns false both for "no GPU" and for a stop. Without this check a stop during the
  // probe would be reported as a finished installation.
  if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
  co_return Outcome{};
}

// Joins the list of sources, the Apache licence and the MIT licence, in that order.
std::string third_party_notices() {
  std::string out;
  append_crlf_lines(
      out,
      "Quorvelle local classification model pack\n"
      "Qwen3.5-0.8B (Alibaba Qwen), Unsloth GGUF conversion: Apache-2.0\n"
      "https://huggingface.co/unsloth/Qwen3.5-0.8B-GGUF\n"
      "llama.cpp b10809: MIT\n"
      "https://github.com/ggml-org/llama.cpp\n"
      "NVIDIA CUDA 12.4 runtime libraries (downloaded from the pinned llama.cpp release): NVIDIA "
      "CUDA Toolkit License\n"
      "https://docs.nvidia.com/cuda/archive/12.4.0/eula/index.html\n");
  // The list already ends its last line, so these two ends make two blank lines before the
  // licence; the single one further down makes one.
  out.append("\r\n\r\n");
  append_crlf_lines(out,
                    std::string_view(qv_llama_apache_license_begin, qv_llama_apache_license_end));
  out.append("\r\n");
  append_crlf_lines(out, kGgmlMit);
  return out;
}

void report_download_progress(core::local_classification::LocalClassifier& classifier,
                              core::local_classification::ClassifierEvents& events,
                              std::string_view name, std::uint64_t done, std::uint64_t total) {
  const char* message = name == kMmprojFile  ? "正在下载视觉组件"
                        : name == kModelFile ? "正在下载图像识别模型"
                                             : "正在下载运行组件";
  core::local_classification::publish(classifier, events, [&](auto& s) {
    s.message = message;
    s.download_done = done;
    s.download_total = total;
  });
}

std::optional<core::local_classification::RuntimePlan> LlamaModelPack::runtime_cpu_plan() const {
  auto plan = pins_.runtime_cpu_plan();
  if (!plan) return std::nullopt;
  // The status names the upstream file and adds its size to the model files'.
  const auto slash = plan->archive.url.rfind('/');
  // The archive is shown by the part of its URL after the last slash: "x/y/server.zip" gives
  // "server.zip", and a URL without a slash is used whole.
  return core::local_classification::RuntimePlan{
      .archive =
          slash == std::string::npos ? plan->archive.url : plan->archive.url.substr(slash + 1),
      .size = plan->archive.size};
}

bool LlamaModelPack::local_pack_installed(const fs::path& model_dir) const {
  return llama::local_pack_installed(model_dir, pins_);
}

bool LlamaModelPack::vector_model_installed(const fs::path& model_dir) const {
  // Goes to the engine's own check, which needs only the folder; the pins play no part.
  return core::local_classification::vector::vector_model_installed(model_dir);
}

asio::awaitable<std::optional<std::string>> LlamaModelPack::install_vector(
    const core::local_classification::RunEnv& env) {
  auto classifier = env.classifier;
  auto events = env.events;
  // Named: GCC 12 may destroy a temporary argument inside a co_await expression twice.
  DownloadProgress report = [classifier, events](std::string_view name, std::uint64_t done,
                                                 std::uint64_t total) {
    core::local_classification::vector::report_vector_download_progress(*classifier, *events, name,
                                                                        done, total);
  };
  // The stop flag is the classifier's own member, so the classifier must live until the
  // installation has ended.
  auto install = install_vector_files(classifier->model_dir(), pins_, classifier->stop_requested,
                                      std::move(report));
  auto r = co_await std::move(install);
  // The result is turned round for the engine: success becomes nullopt, and a value is the error
  // text.
  if (r) co_return std::nullopt;
  co_return std::move(r.error());
}

asio::awaitable<std::optional<std::string>> LlamaModelPack::install(
    const core::local_classification::RunEnv& env) {
  auto classifier = env.classifier;
  auto events = env.events;
  // Named: GCC 12 may destroy a temporary argument inside a co_await expression twice.
  DownloadProgress report = [classifier, events](std::string_view name, std::uint64_t done,
                                                 std::uint64_t total) {
    // Counts are passed on for each file separately, so progress starts again with every download.
    // The CUDA packages, fetched by the same installation, go through this callback too.
    report_download_progress(*classifier, *events, name, done, total);
  };
  // The members are handed over as copies, because local_model_install_plan takes the pins and the
  // probe by value.
  auto install = local_model_install_plan(classifier->model_dir(), pins_,
                                          classifier->stop_requested, std::move(report), probe_);
  auto r = co_await std::move(install);
  if (r) co_return std::nullopt;
  co_return std::move(r.error());
}

}  // namespace qv::providers::llama
