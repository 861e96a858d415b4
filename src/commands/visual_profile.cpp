// Visual profiles: coverage preview, local and cloud extraction, list, confirm, archive, detail
// and draft editing, share files and validation pictures. Each runs its database work on the
// blocking pool; none emits an event.
#include "commands/visual_profile.h"

#include <exception>

#include "cloud/auth_client.h"
#include "cloud/visual_profile/visual_profile_client.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/ingest.h"
#include "core/projects/caption_list.h"
#include "core/visual_profile/cloud_extraction.h"
#include "core/visual_profile/detail_reply.h"
#include "core/visual_profile/input_extraction.h"
#include "core/visual_profile/local_extraction.h"
#include "core/visual_profile/profile_admin.h"
#include "core/visual_profile/share_file.h"
#include "core/visual_profile/validation.h"
#include "lib/command_rows.h"
#include "platform/app_paths.h"
#include "providers/cloud/validation_picture.h"
#include "support/files.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace vp = core::visual_profile;

namespace {

// Preview and local extraction share these arguments. In the records here the quoted keys, such as
// folderId, are what the caller sends, so a C++ member can be renamed freely while a changed key
// breaks the page.
struct FolderArgs {
  std::string folder_id;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "VisualProfileFolderArgs"}, json::field("folderId", &FolderArgs::folder_id),
      json::field("projectId", &FolderArgs::project_id));
};

// The folder is optional here, unlike in FolderArgs: an absent one reaches
// visual_profile_list_blocking as an empty optional, and that function settles what a list without
// a folder holds.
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

// Export names a destination path, while ImportArgs carries the share text itself, so the import
// handler opens no file.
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

struct GenerateValidationArgs {
  std::string profile_id;
  std::string theme;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileGenerateValidationArgs"},
                   json::field("profileId", &GenerateValidationArgs::profile_id),
                   json::field("theme", &GenerateValidationArgs::theme));
};

struct ConfirmValidationArgs {
  std::string profile_id;
  std::string image_path;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileConfirmValidationArgs"},
                   json::field("profileId", &ConfirmValidationArgs::profile_id),
                   json::field("imagePath", &ConfirmValidationArgs::image_path));
};

struct DiscardValidationArgs {
  std::string image_path;
  static constexpr auto json_record =
      json::record({.name = "VisualProfileDiscardValidationArgs"},
                   json::field("imagePath", &DiscardValidationArgs::image_path));
};

// Reply of generate_validation: image_path is the kept file, not the temporary download, and
// prompt is exactly the text sent to the service.
struct ValidationImage {
  std::string image_path;
  std::string prompt;
  std::string service;
  static constexpr auto json_record = json::record(
      {.name = "ValidationImage"}, json::field("imagePath", &ValidationImage::image_path),
      json::field("prompt", &ValidationImage::prompt),
      json::field("service", &ValidationImage::service));
};

// Reply of confirm_validation. The picture is known by its asset id from here on, because the file
// that image_path named is removed once the asset is linked.
struct KeptValidation {
  std::string asset_id;
  std::string name;
  static constexpr auto json_record =
      json::record({.name = "KeptValidation"}, json::field("assetId", &KeptValidation::asset_id),
                   json::field("name", &KeptValidation::name));
};
using VisualProfileRows = FamilyRows<VisualProfileCommands>;

// expected_asset_ids serves the freeze alone: freeze_cloud_evidence gets it beside the folder, and
// the later steps work from the frozen cards.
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

// Here requirements is a plain string, not an optional as in InputPreviewArgs, and
// check_input_arguments judges all four values before any picture is read.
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
  // Callers pass lambdas that capture by reference, so the coroutine frame holding their database
  // pointer and arguments must live until the work ends; each caller awaits this at once for that
  // reason. prefix is only a view, and callers give it string literals.
  try {
    co_return co_await ctx.blocking(std::move(work));
  } catch (const std::exception& e) {
    // A preview whose work throws "disk full", for example, ends with the message 读取覆盖率失败: disk
    // full.
    co_return fail(AppError::other(std::string(prefix) + e.what()));
  } catch (...) {
    // An exception not derived from std::exception has no what(), so fixed words follow the
    // prefix.
    co_return fail(AppError::other(std::string(prefix) + "the task ended without a result"));
  }
}

lib::Task<vp::VisualProfileCoverage> preview(LibraryCommands library, CallContext ctx,
                                             FolderArgs a) {
  // The copied shared pointer lives in the coroutine frame and keeps the database object alive
  // while the pool works on it, whatever happens to the other owners.
  auto db = library.db;
  co_return co_await run_blocking(ctx, "读取覆盖率失败: ", [&] {
    return vp::visual_profile_preview_blocking(*db, a.folder_id);
  });
}

// Extraction as a single blocking call over the database and the provider table. It has no
// separate freeze and store steps, unlike cloud_extract, because no cloud job is awaited in
// between.
lib::Task<vp::VisualProfileDetailReply> extract(VisualProfileCommands deps, CallContext ctx,
                                                FolderArgs a) {
  auto db = deps.db;
  auto providers = deps.providers;
  auto detail = co_await run_blocking(ctx, "提炼失败: ", [&] {
    return vp::visual_profile_extract_blocking(*db, *providers, a.folder_id);
  });
  // QV_CO_TRY ends the command with the error if the work failed, so detail_reply is given
  // successful details only. It runs on the calling coroutine, after the pool has finished.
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

// Registered as visual_profile_delete, yet the call underneath archives the profile. Success
// carries no data, so the reply is null.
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
  auto providers = deps.providers;
  auto frozen = co_await run_blocking(ctx, "冻结快照失败: ", [&] {
    return vp::freeze_cloud_evidence(*db, *providers, a.folder_id, a.expected_asset_ids);
  });
  // The cards are taken out of the frozen evidence and used twice: serialised for the cloud, then
  // stored beside the draft. Both uses need the same cards, otherwise the saved draft would rest
  // on evidence other than what was sent.
  auto cards = QV_CO_TRY(std::move(frozen)).cards;
  auto list = core::projects::captions_to_json_list(cards);
  if (!list) co_return fail(AppError::other("序列化证据卡失败: " + list.error()));
  const cloud::visual_profile::VisualProfileClient client{deps.cloud, {}, {}};
  // The nullopt stands for no requirements; extract_inputs passes its trimmed text in the same
  // place.
  auto draft =
      co_await cloud::visual_profile::extract_cloud_draft(client, std::move(*list), std::nullopt);
  const std::string draft_text = QV_CO_TRY(std::move(draft));
  // The library may have changed during the cloud job, since no lock was held, so the store step
  // is given the cards frozen before it and not a fresh reading.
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
  // Only requirements with some text need the capability query. Blank or absent ones skip it, so a
  // plain preview asks the cloud nothing here, and a failed query ends the command before any
  // database work.
  if (a.requirements && !qv::text::is_blank(*a.requirements)) {
    // Awaited apart from the check: GCC 12 cannot lower a co_await inside a statement expression.
    auto capable = co_await cloud::visual_profile::query_visual_profile_capabilities(client);
    QV_CO_TRY(std::move(capable));
  }
  auto db = deps.db;
  auto providers = deps.providers;
  auto evidence = co_await run_blocking(ctx, "读取输入图片失败: ", [&] {
    return vp::collect_input_evidence(*db, *providers, a.asset_ids, false);
  });
  // Only the ids found unusable are returned, an empty list meaning that none was; the cards
  // gathered with them are dropped.
  co_return QV_CO_TRY(std::move(evidence)).unusable_asset_ids;
}

lib::Task<vp::VisualProfileDetailReply> extract_inputs(VisualProfileCommands deps, CallContext ctx,
                                                       ExtractInputsArgs a) {
  // Checked first, so a bad scope key, name, asset list or requirement fails before the pool or
  // the cloud is used.
  QV_CO_TRY(vp::check_input_arguments(a.scope_key, a.name, a.asset_ids, a.requirements));
  auto db = deps.db;
  auto providers = deps.providers;
  auto evidence = co_await run_blocking(ctx, "读取输入图片失败: ", [&] {
    return vp::collect_input_evidence(*db, *providers, a.asset_ids, true);
  });
  auto cards = QV_CO_TRY(std::move(evidence)).cards;
  auto list = core::projects::captions_to_json_list(cards);
  if (!list) co_return fail(AppError::other("序列化证据卡失败: " + list.error()));
  const cloud::visual_profile::VisualProfileClient client{deps.cloud, {}, {}};
  // The cloud gets the trimmed text, while store_input_draft below gets requirements as received:
  // " 暖色 " is sent as "暖色" but handed to the store step with its spaces. Text made of white space
  // alone would be sent as an empty string, not as nullopt.
  const std::string wanted(qv::text::trim_white_space(a.requirements));
  auto draft =
      co_await cloud::visual_profile::extract_cloud_draft(client, std::move(*list), wanted);
  const std::string draft_text = QV_CO_TRY(std::move(draft));
  auto stored = co_await run_blocking(ctx, "落库失败: ", [&] {
    return vp::store_input_draft(*db, a.scope_key, a.name, a.requirements, cards, draft_text);
  });
  co_return vp::detail_reply(QV_CO_TRY(std::move(stored)));
}

// Turns a missing data folder into a Result error, so the validation handlers leave early through
// QV_CO_TRY and build no path on an empty base.
Result<std::filesystem::path> data_dir() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(AppError::other("读取应用数据目录失败: no application data directory"));
  return *dir;
}

// The cloud client of the validation picture: its download trusts and times out as every other
// cloud transfer does.
providers::cloud::GenerateProxyClient validation_client(const VisualProfileCommands& deps) {
  providers::cloud::GenerateProxyClient client;
  client.access = deps.cloud;
  // Without an account client, the timeout and the certificate file keep the defaults of
  // GenerateProxyClient.
  if (deps.auth) {
    client.request_timeout = deps.auth->cloud().http.timeout;
    client.extra_ca_file = deps.auth->cloud().http.extra_ca_file;
  }
  return client;
}

// Cleans up once the picture has been kept, the file first and then its folder. Errors are
// dropped, since the kept file already exists by then. After a rename the source is gone, and
// std::filesystem::remove does not count a missing path as an error; after a copy the source is
// still there and is deleted. The download must list at least one file, as front() needs one.
void remove_download(const providers::cloud::CloudDownload& download) {
  std::error_code ec;
  std::filesystem::remove(download.files.front(), ec);
  vp::remove_download_folder(download.folder, std::filesystem::temp_directory_path(ec));
}

lib::Task<ValidationImage> generate_validation(VisualProfileCommands deps, CallContext ctx,
                                               GenerateValidationArgs a) {
  const auto theme = qv::text::trim_white_space(a.theme);
  // Counts Unicode scalars after trimming, not bytes: 120 Chinese characters pass although they
  // take 360 bytes in UTF-8, 121 are refused, and a theme of spaces counts 0 and is refused too.
  // The test precedes the database and cloud steps, so a refusal costs neither.
  const auto length = qv::text::scalar_count(theme);
  if (length < 1 || length > 120) co_return fail(AppError::cloud("验证主题需在 1–120 字之间"));
  auto db = deps.db;
  auto loaded = co_await run_blocking(
      ctx, "读取视觉设定失败: ", [&] { return vp::load_visual_profile_locked(*db, a.profile_id); });
  const auto profile = QV_CO_TRY(std::move(loaded));
  const std::string prompt = vp::build_validation_prompt(profile.rules, theme);
  const auto client = validation_client(deps);
  auto asked = providers::cloud::generate_validation_picture(client, prompt);
  auto made = co_await std::move(asked);
  const auto download = QV_CO_TRY(std::move(made));
  const auto base = QV_CO_TRY(data_dir());
  const auto dir = QV_CO_TRY(vp::validation_image_dir(base));
  // A rename where it can, a copy across file systems (the temporary folder is often a tmpfs).
  auto kept = co_await run_blocking(ctx, "保存验证图失败: ", [&] {
    return vp::keep_downloaded_picture(db->file_env(), download.files.front(), dir);
  });
  // This check must come before remove_download: if keeping the picture failed, the command ends
  // here and the downloaded file is not deleted.
  const auto target = QV_CO_TRY(std::move(kept));
  remove_download(download);
  co_return ValidationImage{target.string(), prompt, providers::cloud::kValidationService};
}

lib::Task<KeptValidation> confirm_validation(VisualProfileCommands deps, CallContext ctx,
                                             ConfirmValidationArgs a) {
  const auto base = QV_CO_TRY(data_dir());
  // From here on the checked path is used in place of the caller's string, for both the ingest and
  // the final removal.
  const auto path = QV_CO_TRY(vp::check_validation_image_path(base, a.image_path));
  auto db = deps.db;
  // The profile is checked before the picture is ingested, so a failed confirmation leaves no
  // stray asset in the library.
  auto known = co_await run_blocking(
      ctx, "关联验证图失败: ", [&] { return vp::require_visual_profile(*db, a.profile_id); });
  QV_CO_TRY(std::move(known));
  auto ingested = co_await run_blocking(ctx, "验证图入库失败: ", [&] {
    return core::assets::ingest_generated_file(*deps.paths, deps.workspace.get(), *db, path,
                                               std::nullopt, "visual-validation", false);
  });
  const auto asset = QV_CO_TRY(std::move(ingested));
  auto linked = co_await run_blocking(ctx, "关联验证图失败: ", [&] {
    return vp::link_validation_asset(*db, a.profile_id, asset.id);
  });
  QV_CO_TRY(std::move(linked));
  // The file is removed last: the ingest needs it, and if linking fails this line is not reached,
  // so the file is not deleted here. A failed removal is ignored, because the asset is already
  // linked and the reply holds without it.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  co_return KeptValidation{asset.id, asset.name};
}

// Touches no database, so it uses neither the command set nor the pool. The path must pass the
// same check as in confirm_validation before anything is deleted.
lib::Task<std::nullptr_t> discard_validation(VisualProfileCommands, CallContext,
                                             DiscardValidationArgs a) {
  const auto base = QV_CO_TRY(data_dir());
  const auto path = QV_CO_TRY(vp::check_validation_image_path(base, a.image_path));
  std::error_code ec;
  // remove returns false without setting ec when the file does not exist, so both results are
  // tested. Discarding the same picture twice therefore fails the second time, with "the file is
  // gone".
  if (!std::filesystem::remove(path, ec) || ec) {
    co_return fail(AppError::other("删除验证图失败: " +
                                   (ec ? ec.message() : std::string("the file is gone"))));
  }
  co_return nullptr;
}

}  // namespace

// The handler's first parameter decides the table: those taking LibraryCommands go through d,
// those taking VisualProfileCommands through cloud, even discard_validation, which ignores it. The
// first failed add ends the registration with its error. Callers use the quoted names, so these
// must not follow a C++ rename.
Result<void> register_visual_profile_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  VisualProfileRows cloud(dispatcher, deps);
  QV_TRY(d.add("visual_profile_preview", preview));
  QV_TRY(cloud.add("visual_profile_extract", extract));
  QV_TRY(d.add("visual_profile_list", list));
  QV_TRY(d.add("visual_profile_confirm", confirm));
  QV_TRY(d.add("visual_profile_delete", archive));
  QV_TRY(d.add("visual_profile_get", get));
  QV_TRY(d.add("visual_profile_update_draft", update_draft));
  QV_TRY(d.add("visual_profile_export", export_share));
  QV_TRY(d.add("visual_profile_import", import_share));
  QV_TRY(cloud.add("visual_profile_cloud_extract", cloud_extract));
  QV_TRY(cloud.add("visual_profile_input_preview", input_preview));
  QV_TRY(cloud.add("visual_profile_extract_inputs", extract_inputs));
  QV_TRY(cloud.add("visual_profile_generate_validation", generate_validation));
  QV_TRY(cloud.add("visual_profile_confirm_validation", confirm_validation));
  QV_TRY(cloud.add("visual_profile_discard_validation", discard_validation));
  return {};
}

}  // namespace qv::commands
