/*
 * Runs the two tools the agents' bridge asks for: one turns a prompt and library pictures into new
 * library assets, the other captions a library picture and appends the text as a section. Each
 * coroutine checks its arguments first, hands database and file work to the runtime through
 * blocking(), and awaits the engine or the understanding outside those blocks, so the lock taken
 * in a block never spans a model call. Failures leave early through QV_CO_TRY, and the change
 * event is sent only once the results are stored.
 */
#include "core/local_agents/agent_z/tools.h"

#include <time.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "core/events.h"
#include "core/file_workspace/external_files.h"
#include "core/local_agents/agent_z/caption_dimension.h"
#include "core/records/asset_lookups.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::core::local_agents::agent_z {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

// The failure texts below spell out this limit and the next one, so a changed number must be
// changed there too.
constexpr std::size_t kMaxReferenceImages = 10;
constexpr std::size_t kMaxInstructionScalars = 4000;
constexpr char kDefaultInstruction[] = "请描述这张图片";

// The string member `key`: nothing when absent or null, a failure for any other type.
Result<std::optional<std::string>> optional_text(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(AppError::other(std::string(key) + " 必须是字符串"));
  return std::optional<std::string>(it->get<std::string>());
}

// "agentz-" and the local time to the second: sections added later sort after earlier ones.
std::string dimension_title(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // localtime_r fills the caller's own buffer; localtime would share one static result between
  // threads.
  localtime_r(&t, &local);
  // The format gives 8 + 1 + 6 = 15 characters for a four-digit year, so 32 bytes hold it with its
  // terminator.
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string("agentz-") + text;
}

// Keeps nothing between calls but its dependencies. The coroutines read deps_ again after they
// suspend, so the object must outlive each call still running.
class ProgramTools final : public AgentZTools {
 public:
  explicit ProgramTools(AgentZToolDeps deps) : deps_(std::move(deps)) {}

  asio::awaitable<Result<json>> dreamina_generate(json args) override {
    auto prompt = QV_CO_TRY(optional_text(args, "prompt"));
    // Trimming serves only this test; the engine gets the prompt as it was sent.
    if (!prompt || text::trim_white_space(*prompt).empty()) {
      co_return fail(AppError::other("prompt 不能为空"));
    }
    std::vector<std::string> references;
    if (auto it = args.find("images"); it != args.end() && !it->is_null()) {
      if (!it->is_array()) co_return fail(AppError::other("images 必须是字符串数组"));
      for (const auto& image : *it) {
        if (!image.is_string()) co_return fail(AppError::other("images 必须是字符串数组"));
        references.push_back(image.get<std::string>());
      }
    }
    if (references.size() > kMaxReferenceImages) {
      co_return fail(AppError::other("参考图最多 10 张"));
    }
    auto ratio = QV_CO_TRY(optional_text(args, "ratio"));
    auto db = deps_.db;
    // The lambda borrows locals by reference, which holds because they live in this coroutine's
    // frame while it waits.
    auto checked =
        co_await blocking([&] { return file_workspace::resolve_reference_paths(*db, references); });
    references = QV_CO_TRY(std::move(checked));

    agent_runs::LocalEngineOutput made;
    {
      // Taken only after the arguments and references have passed, so a bad request never queues
      // for the permit. The scope ends with the engine's answer, which keeps the ingest below
      // outside the permit's lifetime.
      AsyncSemaphore::Permit permit;
      if (deps_.dreamina_lock) permit = co_await deps_.dreamina_lock->acquire();
      auto run = deps_.engine(deps_.engine_provider, std::move(*prompt), std::move(references),
                              std::move(ratio));
      auto out = co_await std::move(run);
      made = QV_CO_TRY(std::move(out));
    }
    auto kept = co_await blocking([&]() -> Result<std::vector<core::assets::Asset>> {
      std::vector<core::assets::Asset> assets;
      // Carries the first ingest failure past the loop. Returning from inside it would skip the
      // removal of the temporary folder.
      Result<void> failed;
      for (const auto& file : made.files) {
        auto asset =
            core::assets::ingest_generated_file(*deps_.paths, deps_.workspace.get(), *db, file,
                                                std::nullopt, deps_.engine_provider, false);
        if (!asset) {
          failed = fail(std::move(asset).error());
          break;
        }
        assets.push_back(std::move(*asset));
      }
      // Comes after the loop because the files being ingested may lie in this folder. The
      // error_code overload keeps a failed removal from throwing or spoiling the result.
      if (made.temp_dir) {
        std::error_code ec;
        std::filesystem::remove_all(*made.temp_dir, ec);
      }
      if (!failed) return fail(std::move(failed).error());
      return assets;
    });
    auto assets = QV_CO_TRY(std::move(kept));
    if (assets.empty()) co_return fail(AppError::jimeng("即梦未返回图片"));
    if (deps_.emit) deps_.emit(events::kAssetsChanged, nullptr);
    json result = json::object();
    result["assets"] = json::array();
    for (const auto& a : assets) {
      json one = json::object();
      one["id"] = a.id;
      // An asset without a stored path still gets the key, with null.
      one["store_path"] = a.store_path ? json(*a.store_path) : json(nullptr);
      result["assets"].push_back(std::move(one));
    }
    co_return result;
  }

  asio::awaitable<Result<json>> understand_asset(json args) override {
    auto path = QV_CO_TRY(optional_text(args, "image_path"));
    if (!path || path->empty()) co_return fail(AppError::other("image_path 不能为空"));
    auto custom = QV_CO_TRY(optional_text(args, "prompt"));
    std::string instruction(text::trim_white_space(custom.value_or("")));
    // Counts code points, not bytes: 4000 Chinese characters pass although they take 12000 bytes
    // in UTF-8.
    if (text::scalar_count(instruction) > kMaxInstructionScalars) {
      co_return fail(AppError::other("自定义反推指令不能超过 4000 字符"));
    }
    // Tested after trimming, so an absent, null or blank prompt ends in the same default.
    if (instruction.empty()) instruction = kDefaultInstruction;

    auto db = deps_.db;
    // The connection lock lives only inside this lambda and is gone before the next step uses the
    // same database.
    auto found = co_await blocking([&]() -> Result<std::string> {
      auto conn = db->lock();
      auto by_path =
          QV_TRY(records::resolve_assets_by_store_paths(conn, {*path}, std::nullopt, std::nullopt));
      auto it = by_path.find(*path);
      // An entry without an asset id counts as not found, since the append below needs the id.
      if (it == by_path.end() || it->second.asset.id.empty()) {
        return fail(AppError::other("素材库中没有这张图片：" + *path));
      }
      return it->second.asset.id;
    });
    const std::string asset_id = QV_CO_TRY(std::move(found));
    auto checked =
        co_await blocking([&] { return file_workspace::resolve_reference_paths(*db, {*path}); });
    auto image = QV_CO_TRY(std::move(checked));

    auto asked = deps_.understand(instruction, std::move(image.front()));
    auto answer = co_await std::move(asked);
    auto out = QV_CO_TRY(std::move(answer));

    // Taken after the answer arrives, so the title carries the time the caption was finished, not
    // requested.
    const std::string title = dimension_title(std::chrono::system_clock::now());
    // Records the instruction really used, which may be the default one.
    CaptionSource source{instruction, out.session_id, out.provider};
    auto appended = co_await blocking([&] {
      return append_caption_section_blocking(*db, asset_id, {title, out.text, std::nullopt},
                                             source);
    });
    QV_CO_TRY(std::move(appended));
    if (deps_.emit) {
      deps_.emit(events::kAnalysesChanged, {{"asset_id", asset_id}, {"kind", "caption"}});
    }
    co_return json("已追加为维度「" + title + "」：\n" + out.text);
  }

 private:
  // Runs f on the runtime and resumes with its return value. Whatever f captured by reference must
  // stay alive in the awaiting caller.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
    co_return co_await run_blocking(*deps_.runtime, std::move(f));
  }

  AgentZToolDeps deps_;
};

}  // namespace

// runtime, db, paths, engine and understand must be set, as they are used without a test;
// dreamina_lock and emit may be empty.
std::unique_ptr<AgentZTools> make_agent_z_tools(AgentZToolDeps deps) {
  return std::make_unique<ProgramTools>(std::move(deps));
}

}  // namespace qv::core::local_agents::agent_z
