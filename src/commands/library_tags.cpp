// Asset tags: counts, the tags of one asset, replacing one source's tags, and the start of a
// classification run.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/labels/asset_tags.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

namespace {

constexpr const char* kTagCountsSql =
    "SELECT t.id, t.name, COUNT(at.asset_id) AS cnt FROM tags t LEFT JOIN asset_tags at ON "
    "at.tag_id = t.id AND at.asset_id IN (SELECT id FROM assets WHERE library_hidden=0) WHERE "
    "(?1 = 'all' OR t.source = ?1) AND (?2 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
    "WHERE pa.asset_id = at.asset_id AND pa.project_id IS ?2)) GROUP BY t.id HAVING cnt > 0 OR "
    "?1 = 'all' ORDER BY cnt DESC, t.name";

struct TagCount {
  std::string id;
  std::string name;
  std::int64_t count = 0;
};

Result<std::vector<TagCount>> tag_counts(db::Database& db, const std::string& source,
                                         const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  return conn.query_all(
      kTagCountsSql,
      [](const db::Statement& s) {
        return TagCount{s.get_text(0), s.get_text(1), s.get_i64(2)};
      },
      source, project_id);
}

}  // namespace

Result<void> register_library_tag_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("list_tags", [](CallContext ctx) -> CommandTask {
    auto source = QV_CO_TRY(ctx.optional_arg<std::string>("source")).value_or("auto");
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done1 = co_await blocking([&] { return tag_counts(*db, source, project_id); });
    auto rows = QV_CO_TRY(std::move(done1));
    ReplyValue out = ReplyValue::array();
    for (const auto& r : rows) {
      ReplyValue o = ReplyValue::object();
      o["id"] = r.id;
      o["name"] = r.name;
      o["count"] = r.count;
      out.push_back(std::move(o));
    }
    co_return out;
  }));

  QV_TRY(d.add_spawned("list_asset_tags", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done2 =
        co_await blocking([&] { return core::library::list_asset_tags_blocking(*db, asset_id); });
    auto rows = QV_CO_TRY(std::move(done2));
    ReplyValue out = ReplyValue::array();
    for (const auto& r : rows) {
      ReplyValue o = ReplyValue::object();
      o["name"] = r.name;
      o["source"] = r.source;
      o["origin"] = r.origin;
      out.push_back(std::move(o));
    }
    co_return out;
  }));

  QV_TRY(d.add_spawned("set_asset_tags", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto names = QV_CO_TRY(ctx.arg<std::vector<std::string>>("names"));
    auto source = QV_CO_TRY(ctx.arg<std::string>("source"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done3 = co_await blocking(
        [&] { return core::labels::replace_asset_tags(*db, asset_id, names, source); });
    QV_CO_TRY(std::move(done3));
    ctx.app().emit_event("library://assets-changed", nullptr);
    co_return nullptr;
  }));

  // The local classification engine attaches the real run here when it lands.
  QV_TRY(d.add_spawned("reclassify_all", [](CallContext) -> CommandTask {
    co_return fail(AppError::other("本地分类暂不可用"));
  }));
  return {};
}

}  // namespace qv::commands
