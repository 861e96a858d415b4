// Archive export: the stored files of chosen assets as one ZIP file.
#include <exception>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/asset_archive.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

struct ExportZipArgs {
  std::vector<std::string> asset_ids;
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "ExportZipArgs"}, json::field("assetIds", &ExportZipArgs::asset_ids),
                   json::field("path", &ExportZipArgs::path));
};

// The archive writer calls into libarchive and the file system; whatever it throws still
// answers the page as a failed export.
Result<std::uint64_t> export_zip(db::Database& db, const ExportZipArgs& a) {
  try {
    return core::assets::export_assets_zip_blocking(db, a.asset_ids, a.path);
  } catch (const std::exception& e) {
    return fail(AppError::other(std::string("打包失败：") + e.what()));
  } catch (...) {
    return fail(AppError::other("打包失败：unknown failure"));
  }
}

lib::Task<std::uint64_t> export_assets_zip(LibraryCommands library, CallContext ctx,
                                           ExportZipArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking([&] { return export_zip(*db, a); });
  co_return QV_CO_TRY(std::move(result));
}

}  // namespace

Result<void> register_library_archive_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  return d.add("export_assets_zip", export_assets_zip);
}

}  // namespace qv::commands
