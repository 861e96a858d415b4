// Visual profiles: coverage preview, local and cloud extraction, list, confirm, archive, detail
// and draft editing. Each runs its database work on the blocking pool; none emits an event.
#include <exception>

#include "cloud/visual_profile/visual_profile_client.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/projects/caption_list.h"
#include "core/visual_profile/cloud_extraction.h"
#include "core/visual_profile/detail_reply.h"
#include "core/visual_profile/input_extraction.h"
#include "core/visual_profile/local_extraction.h"
#include "core/visual_profile/profile_admin.h"
#include "core/visual_profile/share_file.h"
#include "lib/command_rows.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace vp = core::visual_profile;

namespace {

struct FolderArgs {
  std::string folder_id;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileFolderArgs"}, json::field("folderId", &FolderArgs::folder_id),
      json::field("projectId", &FolderArgs::project_id));
};

struct ListArgs {
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileListArgs"}, json::field("folderId", &ListArgs::folder_id),
                   json::field("projectId", &ListArgs::project_id));
};

struct ProfileArgs {
  std::string profile_id;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileIdArgs"}, json::field("profileId", &ProfileArgs::profile_id),
      json::field("projectId", &ProfileArgs::project_id));
};

struct ProfileOnlyArgs {
  std::string profile_id;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileOnlyArgs"}, json::field("profileId", &ProfileOnlyArgs::profile_id));
};

struct UpdateDraftArgs {
  std::string profile_id;
  std::vector<vp::RuleEdit> rules;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileUpdateDraftArgs"},
                   json::field("profileId", &UpdateDraftArgs::profile_id),
                   json::field("rules", &UpdateDraftArgs::rules));
};

struct ExportArgs {
  std::string profile_id;
  std::string path;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileExportArgs"}, json::field("profileId", &ExportArgs::profile_id),
      json::field("path", &ExportArgs::path));
};

struct ImportArgs {
  std::string content;
  static constexpr auto json_record = json::record({.name = "VisualProfileImportArgs"},
                                                   json::field("content", &ImportArgs::content));
};

// The library and the signed cloud door.
struct VisualProfileCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<net::CloudAccess> cloud;
  static VisualProfileCommands from(const CommandDeps& d) { return {d.db, d.cloud}; }
};
using VisualProfileRows = FamilyRows<VisualProfileCommands>;

struct CloudExtractArgs {
  std::string folder_id;
  std::optional<std::vector<std::string>> expected_asset_ids;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileCloudExtractArgs"},
                   json::field("folderId", &CloudExtractArgs::folder_id),
                   json::field("expectedAssetIds", &CloudExtractArgs::expected_asset_ids),
                   json::field("projectId", &CloudExtractArgs::project_id));
};

struct InputPreviewArgs {
  std::vector<std::string> asset_ids;
  std::optional<std::string> requirements;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileInputPreviewArgs"},
                   json::field("assetIds", &InputPreviewArgs::asset_ids),
                   json::field("requirements", &InputPreviewArgs::requirements));
};

struct ExtractInputsArgs {
  std::string scope_key;
  std::string name;
  std::vector<std::string> asset_ids;
  std::string requirements;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileExtractInputsArgs"},
                   json::field("scopeKey", &ExtractInputsArgs::scope_key),
                   json::field("name", &ExtractInputsArgs::name),
                   json::field("assetIds", &ExtractInputsArgs::asset_ids),
                   json::field("requirements", &ExtractInputsArgs::requirements));
};

// The work's own errors reach the page unchanged; only a task that ends abnormally gets the
// command's prefix.
template <class F>
auto run_blocking(const CallContext& ctx, std::string_view prefix, F work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await ctx.blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return fail(AppError::other(std::string(prefix) + e.what()));
  } catch (...) {
    co_return fail(AppError::other(std::string(prefix) + "the task ended without a result"));
  }
}

lib::Task<vp::VisualProfileCoverage> preview(LibraryCommands library, CallContext ctx,
                                             FolderArgs a) {
  auto db = library.db;
  co_return co_await run_blocking(ctx, "读取覆盖率失败: ", [&] {
    return vp::visual_profile_preview_blocking(*db, a.folder_id);
  });
}

lib::Task<vp::VisualProfileDetailReply> extract(LibraryCommands library, CallContext ctx,
                                                FolderArgs a) {
  auto db = library.db;
  auto detail = co_await run_blocking(
      ctx, "提炼失败: ", [&] { return vp::visual_profile_extract_blocking(*db, a.folder_id); });
  co_return vp::detail_reply(QV_CO_TRY(std::move(detail)));
}

lib::Task<std::vector<vp::VisualProfileSummary>> list(LibraryCommands library, CallContext ctx,
                                                      ListArgs a) {
  auto db = library.db;
  co_return co_await run_blocking(ctx, "读取视觉设定列表失败: ", [&] {
    return vp::visual_profile_list_blocking(*db, a.folder_id);
  });
}

lib::Task<vp::VisualProfileDetailReply> confirm(LibraryCommands library, CallContext ctx,
                                                ProfileOnlyArgs a) {
  auto db = library.db;
  auto detail = co_await run_blocking(
      ctx, "确认失败: ", [&] { return vp::visual_profile_confirm_blocking(*db, a.profile_id); });
  co_return vp::detail_reply(QV_CO_TRY(std::move(detail)));
}

lib::Task<std::nullptr_t> archive(LibraryCommands library, CallContext ctx, ProfileOnlyArgs a) {
  auto db = library.db;
  auto done = co_await run_blocking(
      ctx, "删除规范失败: ", [&] { return vp::archive_visual_profile(*db, a.profile_id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<vp::VisualProfileDetailReply> get(LibraryCommands library, CallContext ctx,
                                            ProfileArgs a) {
  auto db = library.db;
  auto detail = co_await run_blocking(
      ctx, "读取视觉设定失败: ", [&] { return vp::load_visual_profile_locked(*db, a.profile_id); });
  co_return vp::detail_reply(QV_CO_TRY(std::move(detail)));
}

lib::Task<vp::VisualProfileDetailReply> update_draft(LibraryCommands library, CallContext ctx,
                                                     UpdateDraftArgs a) {
  auto db = library.db;
  auto detail = co_await run_blocking(ctx, "保存草稿编辑失败: ", [&] {
    return vp::replace_draft_rules(*db, a.profile_id, a.rules);
  });
  co_return vp::detail_reply(QV_CO_TRY(std::move(detail)));
}

lib::Task<std::nullptr_t> export_share(LibraryCommands library, CallContext ctx, ExportArgs a) {
  auto db = library.db;
  auto done = co_await run_blocking(
      ctx, "导出规范失败：", [&] { return vp::export_visual_profile(*db, a.profile_id, a.path); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<vp::VisualProfileDetailReply> import_share(LibraryCommands library, CallContext ctx,
                                                     ImportArgs a) {
  auto db = library.db;
  auto detail = co_await run_blocking(ctx, "导入规范失败：",
                                      [&] { return vp::import_visual_profile(*db, a.content); });
  co_return vp::detail_reply(QV_CO_TRY(std::move(detail)));
}

// Evidence is frozen under the lock, the cloud job runs with none held, and the draft is stored
// under the lock again.
lib::Task<vp::VisualProfileDetailReply> cloud_extract(VisualProfileCommands deps, CallContext ctx,
                                                      CloudExtractArgs a) {
  auto db = deps.db;
  auto frozen = co_await run_blocking(ctx, "冻结快照失败: ", [&] {
    return vp::freeze_cloud_evidence(*db, a.folder_id, a.expected_asset_ids);
  });
  auto cards = QV_CO_TRY(std::move(frozen)).cards;
  auto list = core::projects::captions_to_json_list(cards);
  if (!list) co_return fail(AppError::other("序列化证据卡失败: " + list.error()));
  const cloud::visual_profile::VisualProfileClient client{deps.cloud, {}, {}};
  auto draft =
      co_await cloud::visual_profile::extract_cloud_draft(client, std::move(*list), std::nullopt);
  const std::string draft_text = QV_CO_TRY(std::move(draft));
  auto stored = co_await run_blocking(ctx, "落库失败: ", [&] {
    return vp::store_cloud_draft(*db, a.folder_id, cards, draft_text);
  });
  co_return vp::detail_reply(QV_CO_TRY(std::move(stored)));
}

// The database steps run on the blocking pool like every other command's, never on the runtime's
// threads; the cloud job between them holds no lock.
lib::Task<std::vector<std::string>> input_preview(VisualProfileCommands deps, CallContext ctx,
                                                  InputPreviewArgs a) {
  const cloud::visual_profile::VisualProfileClient client{deps.cloud, {}, {}};
  if (a.requirements && !qv::text::is_blank(*a.requirements)) {
    // Awaited apart from the check: GCC 12 cannot lower a co_await inside a statement expression.
    auto capable = co_await cloud::visual_profile::query_visual_profile_capabilities(client);
    QV_CO_TRY(std::move(capable));
  }
  auto db = deps.db;
  auto evidence = co_await run_blocking(ctx, "读取输入图片失败: ", [&] {
    return vp::collect_input_evidence(*db, a.asset_ids, false);
  });
  co_return QV_CO_TRY(std::move(evidence)).unusable_asset_ids;
}

lib::Task<vp::VisualProfileDetailReply> extract_inputs(VisualProfileCommands deps, CallContext ctx,
                                                       ExtractInputsArgs a) {
  QV_CO_TRY(vp::check_input_arguments(a.scope_key, a.name, a.asset_ids, a.requirements));
  auto db = deps.db;
  auto evidence = co_await run_blocking(ctx, "读取输入图片失败: ", [&] {
    return vp::collect_input_evidence(*db, a.asset_ids, true);
  });
  auto cards = QV_CO_TRY(std::move(evidence)).cards;
  auto list = core::projects::captions_to_json_list(cards);
  if (!list) co_return fail(AppError::other("序列化证据卡失败: " + list.error()));
  const cloud::visual_profile::VisualProfileClient client{deps.cloud, {}, {}};
  const std::string wanted(qv::text::trim_white_space(a.requirements));
  auto draft =
      co_await cloud::visual_profile::extract_cloud_draft(client, std::move(*list), wanted);
  const std::string draft_text = QV_CO_TRY(std::move(draft));
  auto stored = co_await run_blocking(ctx, "落库失败: ", [&] {
    return vp::store_input_draft(*db, a.scope_key, a.name, a.requirements, cards, draft_text);
  });
  co_return vp::detail_reply(QV_CO_TRY(std::move(stored)));
}

}  // namespace

Result<void> register_visual_profile_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("visual_profile_preview", preview));
  QV_TRY(d.add("visual_profile_extract", extract));
  QV_TRY(d.add("visual_profile_list", list));
  QV_TRY(d.add("visual_profile_confirm", confirm));
  QV_TRY(d.add("visual_profile_delete", archive));
  QV_TRY(d.add("visual_profile_get", get));
  QV_TRY(d.add("visual_profile_update_draft", update_draft));
  QV_TRY(d.add("visual_profile_export", export_share));
  QV_TRY(d.add("visual_profile_import", import_share));
  VisualProfileRows cloud(dispatcher, deps);
  QV_TRY(cloud.add("visual_profile_cloud_extract", cloud_extract));
  QV_TRY(cloud.add("visual_profile_input_preview", input_preview));
  QV_TRY(cloud.add("visual_profile_extract_inputs", extract_inputs));
  return {};
}

}  // namespace qv::commands
