#include "core/local_classification/classification_task.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "core/events.h"
#include "core/labels/labels.h"
#include "support/exception_what.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

// A throw out of a peer ends the task like an error text, so the permit always goes back.
std::string exception_text(std::exception_ptr e) {
  return exception_what(std::move(e)).value_or("classification task failed");
}

std::string join_reasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (const auto& r : reasons) {
    if (!out.empty()) out += "；";
    out += r;
  }
  return out;
}

asio::awaitable<std::optional<std::string>> install_pack(const ClassificationTaskInput& in) {
  if (!in.peers.pack) co_return std::string(kClassificationUnavailable);
  co_return co_await in.peers.pack->install(in.env);
}

// Global preparation (when asked), then the run. Adds what the preparation could not read.
asio::awaitable<std::optional<std::string>> classify(ClassificationTaskInput& in) {
  LocalClassifier& classifier = *in.env.classifier;
  std::optional<GlobalPreparationResult> prepared;
  if (in.global_scope) {
    if (!in.peers.global) co_return std::string(kClassificationUnavailable);
    // The preparation's own exceptions are caught on its thread: GCC 12 mangles coroutine
    // frames that await inside a try block.
    auto global = in.peers.global;
    auto env = in.env;
    const auto& scope = *in.global_scope;
    auto result =
        co_await run_blocking([&]() -> std::expected<GlobalPreparationResult, std::string> {
          try {
            return global->prepare(scope, [&](std::string_view text) {
              report_global_preparation(*env.classifier, *env.events, text);
            });
          } catch (...) {
            return std::unexpected(exception_text(std::current_exception()));
          }
        });
    if (!result) co_return std::move(result.error());
    prepared = std::move(*result);
  } else if (in.asset_filter) {
    prepared = GlobalPreparationResult{.asset_ids = std::move(*in.asset_filter)};
  }

  std::optional<std::string> outcome;
  if (!classifier.stop_requested.load()) {
    ClassificationRunRequest request{.tag_id = in.tag_id,
                                     .use_qiv = in.use_qiv,
                                     .pending_only = in.pending_only,
                                     .folder_record = nullptr,
                                     .asset_filter = std::nullopt};
    if (prepared) request.asset_filter = prepared->asset_ids;
    outcome = co_await run_local_classification(in.env, in.peers.pipelines, std::move(request));
  }
  if (!outcome && prepared) {
    publish(classifier, *in.env.events, [&](ClassifierStatus& s) {
      s.failed += prepared->failed_files;
      s.done += prepared->failed_files;
      s.total += prepared->failed_files;
      if (!prepared->failures.empty()) s.last_error = join_reasons(prepared->failures);
    });
  }
  co_return outcome;
}

asio::awaitable<std::optional<std::string>> install_or_classify(ClassificationTaskInput& in) {
  if (in.install) co_return co_await install_pack(in);
  co_return co_await classify(in);
}

// Best effort: the pause is said in the message whatever the write did. The callable holds a
// plain reference (the task keeps the handle alive): GCC 12 may destroy a temporary of a co_await
// expression twice, and a shared handle captured by value then loses a count it never had, which
// closed the library's connection under later users.
asio::awaitable<void> pause_automatic_classification(db::Database& db) {
  auto written = co_await run_blocking(
      [&db] { return labels::set_local_classification_enabled(db, false).has_value(); });
  if (!written) spdlog::warn("automatic classification could not be paused");
}

}  // namespace

asio::awaitable<void> run_classification_task(ClassificationTaskInput input) {
  LocalClassifier& classifier = *input.env.classifier;
  ClassifierEvents& events = *input.env.events;

  // A throw out of a peer ends the task like an error text (awaited through a spawned child: GCC
  // 12 mangles coroutine frames that await inside a try block).
  auto [error, outcome] =
      co_await asio::co_spawn(co_await asio::this_coro::executor, install_or_classify(input),
                              asio::as_tuple(asio::use_awaitable));
  if (error) outcome = exception_text(error);

  const bool stopped = classifier.stop_requested.load();
  const bool paused = input.automatic_run &&
                      (outcome.has_value() ||
                       classifier.status().with([](ClassifierStatus& s) { return s.failed > 0; }));
  if (paused) co_await pause_automatic_classification(*input.env.db);

  publish(classifier, events, [&](ClassifierStatus& s) {
    s.busy = false;
    if (stopped && s.current_asset && s.qiv_progress) {
      s.qiv_progress->message = "已停止；此图未完成的结果未写入";
    }
    s.current_asset.reset();
    s.phase = stopped ? "stopped" : outcome ? "error" : "complete";
    if (stopped) {
      s.message = "已停止，已完成的结果已保留";
    } else if (outcome) {
      s.message = *outcome;
    } else if (input.install) {
      s.message = "本地模型已安装";
    } else if (s.failed > 0) {
      s.message = "处理完成，" + std::to_string(s.failed) + " 张未完成；可重试未识别素材";
    } else if (!s.last_error.empty()) {
      s.message = "处理完成，部分位置未能读取，详见下方原因";
    } else {
      s.message = "处理完成";
    }
    if (paused) s.message += "；自动处理已暂停";
  });
  announce(events, core::events::kAssetsChanged);
  input.permit.release();
}

boost::asio::awaitable<std::optional<std::string>> ModelPack::install_vector(const RunEnv&) {
  co_return std::string(kClassificationUnavailable);
}

}  // namespace qv::core::local_classification
