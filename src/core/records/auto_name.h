// Automatic naming: new pictures are described by an understanding model in the background,
// which names them and stores the description as a caption; generated pictures are named from
// their prompt or newest caption. A name the user typed (`name_manual` = 1) is never replaced:
// every name goes through the guarded `update_asset_name_if_auto`.
//
// At most three model calls for naming are in flight, image and text naming together; further
// runs wait in arrival order. "codex://auto-active" carries the number of image naming runs
// holding a permit. Failures are warning log lines only, never reported to the UI.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "support/app_error.h"

namespace spdlog {
class logger;
}

namespace qv {
class Runtime;
class AsyncSemaphore;
}  // namespace qv

namespace qv::core::records {

// What the answer is for; the cloud provider forwards it, the Codex CLI ignores it.
enum class NamingTask : std::uint8_t { kAutoname = 1, kClassify = 2 };

struct NamingRequest {
  std::string provider_id;  // the id of Codex or of the cloud
  NamingTask task = NamingTask::kClassify;
  std::string instruction;
  std::vector<std::filesystem::path> images;  // empty for text naming
};

struct NamingAnswer {
  std::string text;
  std::optional<std::string> session_id;
  std::string provider_name;  // recorded with the caption: the id of Codex or of the cloud
};

// The settings a run reads once, at its start.
struct NamingSettings {
  bool auto_analyze_on_ingest = false;
  std::string auto_analyze_prompt;
  bool cloud_auto_understand = false;
};

// What naming needs of the application. Called from any runtime thread.
class NamingHost {
 public:
  virtual ~NamingHost() = default;
  virtual NamingSettings settings() = 0;
  virtual void emit_event(std::string_view name, const nlohmann::json& payload) = 0;
  // One model call; fails when the provider cannot be had or its run fails. The task may be
  // cancelled or abandoned when naming stops waiting for it.
  virtual boost::asio::awaitable<Result<NamingAnswer>> ask(NamingRequest request) = 0;
};

// The naming permits and the active count of one application, and the runs over them. Create
// one per application (the runs share its permits) with `create`.
class AutoNamer : public std::enable_shared_from_this<AutoNamer> {
 public:
  struct Options {
    std::size_t permits = 3;
    // A call still unanswered after this is abandoned (its permit goes back): cloud jobs that
    // never settle must not stop all naming until restart.
    std::chrono::steady_clock::duration answer_limit = std::chrono::minutes(10);
    // Null: the logger "core::library::auto_name".
    std::shared_ptr<spdlog::logger> log;
    // The ids naming asks by (Codex's, or the cloud's when the settings say so); never null.
    std::shared_ptr<const ProviderTable> providers;
  };

  static std::shared_ptr<AutoNamer> create(Runtime& runtime, std::shared_ptr<NamingHost> host,
                                           Options options);
  ~AutoNamer();

  // Start the run as a background task on the runtime and return at once.
  void schedule_auto_name(db::SharedDatabase db, assets::Asset asset);
  void schedule_auto_name_only(db::SharedDatabase db, std::string asset_id);
  void schedule_auto_name_from_text(db::SharedDatabase db, std::string asset_id);

  // Image naming of a new asset (only with `auto_analyze_on_ingest`, only without a caption).
  boost::asio::awaitable<void> auto_name_worker(db::SharedDatabase db, assets::Asset asset);
  // Names the asset from a text (generation prompt or caption) unless its name is manual.
  // Errors: the provider's or the call's failure.
  boost::asio::awaitable<Result<void>> auto_name_from_text(db::SharedDatabase db,
                                                           std::string asset_id,
                                                           std::string source_text);
  // Text naming from the prompt of the newest "generation_meta" analysis.
  boost::asio::awaitable<void> auto_name_only_task(db::SharedDatabase db, std::string asset_id);
  // Text naming from the newest caption.
  boost::asio::awaitable<void> rename_from_caption_task(db::SharedDatabase db,
                                                        std::string asset_id);

  unsigned active_count() const { return active_.load(); }
  std::size_t free_permits() const;
  std::size_t waiting_runs() const;  // runs queued for a permit

 private:
  class ActiveRun;
  AutoNamer(Runtime& runtime, std::shared_ptr<NamingHost> host, Options options);
  boost::asio::awaitable<Result<NamingAnswer>> ask_within_limit(NamingRequest request);
  using TextLookup = Result<std::optional<std::string>> (*)(db::Database&, std::string_view);
  // Text naming from a stored text, each failure logged under its label.
  boost::asio::awaitable<void> name_from_stored_text(db::SharedDatabase db, std::string asset_id,
                                                     TextLookup lookup, const char* lookup_label,
                                                     const char* naming_label);
  void emit_auto_active(unsigned count);
  template <class... A>
  void warn(const char* format, const A&... args);

  Runtime& runtime_;
  std::shared_ptr<NamingHost> host_;
  Options options_;
  std::shared_ptr<AsyncSemaphore> permits_;
  std::atomic<unsigned> active_{0};
  std::mutex active_mu_;  // held while the count changes and is announced
};

// Whether the user named the asset by hand; false for an unknown asset.
Result<bool> asset_name_is_manual(db::Database& db, std::string_view asset_id);
// The "prompt" of the asset's newest "generation_meta" analysis, if any.
Result<std::optional<std::string>> generation_prompt_of_asset(db::Database& db,
                                                              std::string_view asset_id);

}  // namespace qv::core::records
