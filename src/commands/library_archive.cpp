// Archive export: the stored files of chosen assets as one ZIP file.
#include <exception>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/asset_archive.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace library_detail;

Result<void> register_library_archive_commands(lib::Dispatcher& d) {
  return d.add_spawned("export_assets_zip", [](CallContext ctx) -> CommandTask {
    auto ids = QV_CO_TRY(ctx.arg<std::vector<std::string>>("assetIds"));
    auto path = QV_CO_TRY(ctx.arg<std::string>("path"));
    auto db = QV_CO_TRY(library_db(ctx));
    std::optional<Result<std::uint64_t>> done;
    std::string abnormal;
    try {
      done = co_await blocking(
          [&] { return core::library::export_assets_zip_blocking(*db, ids, path); });
    } catch (const std::exception& e) {
      abnormal = e.what();
    } catch (...) {
      abnormal = "unknown failure";
    }
    if (!done) co_return fail(AppError::other("打包失败：" + abnormal));
    auto written = QV_CO_TRY(std::move(*done));
    co_return written;
  });
}

}  // namespace qv::commands
