/*
 * Carries out the commands that install or remove the vector model, guarded by the run permit of
 * one LocalClassifier. An install moves the permit into a spawned coroutine, which keeps it after
 * the command has returned, while an uninstall works on the caller's thread and drops it on
 * return. Progress and outcome leave through publish, whose callback edits a ClassifierStatus.
 */
#include "core/local_classification/vector/vector_install.h"

#include <filesystem>
#include <system_error>

#include "core/local_classification/vector/vector_session.h"

namespace qv::core::local_classification::vector {

namespace {

struct InstallInput {
  RunEnv env;
  std::shared_ptr<ModelPack> pack;
  AsyncSemaphore::Permit permit;  // given back after the last publication
};

boost::asio::awaitable<void> install_vector_model(InstallInput input) {
  // Refers into the coroutine's own frame, because input is a by-value parameter, so it stays
  // valid across the await.
  const RunEnv& env = input.env;
  // Starts out as a failure, so a null pack ends in the error branch; an empty optional means
  // success.
  std::optional<std::string> failure = std::string(kClassificationUnavailable);
  if (input.pack) failure = co_await input.pack->install_vector(env);
  // Read after the await, so a stop requested during the download is seen.
  const bool stopped = env.classifier->stop_requested.load();
  publish(*env.classifier, *env.events, [&](ClassifierStatus& s) {
    s.busy = false;
    if (stopped) {
      s.phase = "stopped";
      s.message = std::string(kStoppedMessage);
      s.vector_installed = !failure.has_value();
    } else if (!failure) {
      s.phase = "complete";
      s.message = std::string(kInstalledMessage);
      s.vector_installed = true;
    } else {
      s.phase = "error";
      s.message = *failure;
      s.vector_installed = false;
    }
  });
  // Released any earlier, a new start could publish "downloading" and then have it overwritten by
  // this task's end state.
  input.permit.release();
}

}  // namespace

std::optional<std::string> start_vector_install(const ClassificationEngine& engine) {
  LocalClassifier& classifier = *engine.env.classifier;
  auto permit = classifier.run_permit().try_acquire();
  if (!permit) return std::string(kBusyRefusal);
  // Cleared only with the permit in hand: a refused start must not wipe the stop request meant for
  // the task that is running.
  classifier.stop_requested.store(false);
  publish(classifier, *engine.env.events, [](ClassifierStatus& s) {
    s = ClassifierStatus{};
    s.phase = "downloading";
    s.busy = true;
  });
  // One named input moved in: GCC 12 may destroy a coroutine's temporary arguments twice.
  InstallInput input{.env = engine.env, .pack = engine.peers.pack, .permit = std::move(permit)};
  engine.runtime->spawn(install_vector_model(std::move(input)));
  return std::nullopt;
}

std::expected<void, std::string> uninstall_vector_model(LocalClassifier& classifier) {
  auto permit = classifier.run_permit().try_acquire();
  if (!permit) return std::unexpected(std::string(kUninstallRefusal));
  std::error_code ec;
  std::filesystem::remove_all(classifier.model_dir() / kVectorFolder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected("卸载向量模型失败：" + ec.message());
  }
  return {};
}

void report_vector_download_progress(LocalClassifier& classifier, ClassifierEvents& events,
                                     std::string_view name, std::uint64_t done,
                                     std::uint64_t total) {
  const std::string message = name == kModelFile ? "正在下载向量匹配模型（约 834 MB）"
                              : name == kTokenizerFile ? "正在下载向量分词器"
                                                       : "正在下载向量运行组件";
  publish(classifier, events, [&](ClassifierStatus& s) {
    s.message = message;
    s.download_done = done;
    s.download_total = total;
  });
}

}  // namespace qv::core::local_classification::vector
