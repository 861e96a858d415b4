// Prompts, their links to assets, prompt packs and presets.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/analyses.h"
#include "core/library/asset.h"
#include "db/row_read.h"
#include "prompt/prompt_pack.h"
#include "support/ids.h"
#include "support/json_write.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

namespace {

constexpr std::string_view kPresetsChanged = "presets://changed";

template <class... A>
Result<void> run_statement(db::Database& db, std::string_view sql, const A&... args) {
  auto conn = db.lock();
  QV_TRY(conn.execute(sql, args...));
  return {};
}

struct LinkedPrompt {
  std::string id;
  std::optional<std::string> title;
  std::string body;
  std::optional<std::string> kind;
  std::optional<std::string> source_model;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;
  std::string role;

  static constexpr auto json_record = json::record(
      {.name = "LinkedPrompt"}, json::field("id", &LinkedPrompt::id),
      json::field("title", &LinkedPrompt::title), json::field("body", &LinkedPrompt::body),
      json::field("kind", &LinkedPrompt::kind),
      json::field("source_model", &LinkedPrompt::source_model),
      json::field("created_at", &LinkedPrompt::created_at),
      json::field("updated_at", &LinkedPrompt::updated_at),
      json::field("role", &LinkedPrompt::role));
};

struct Preset {
  std::string id;
  std::string name;
  std::string body;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  static constexpr auto json_record = json::record(
      {.name = "Preset"}, json::field("id", &Preset::id), json::field("name", &Preset::name),
      json::field("body", &Preset::body), json::field("created_at", &Preset::created_at),
      json::field("updated_at", &Preset::updated_at));
};

// Required text columns are read strictly: a NULL there is a database error, not "".
Result<std::vector<LinkedPrompt>> linked_prompts(db::Database& db, const std::string& asset_id) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT p.id, p.title, p.body, p.kind, p.source_model, p.created_at, p.updated_at, ap.role "
      "FROM prompts p JOIN asset_prompts ap ON ap.prompt_id = p.id WHERE ap.asset_id = ?1 ORDER "
      "BY ap.rowid"));
  st.bind(1, asset_id);
  std::vector<LinkedPrompt> out;
  while (QV_TRY(st.step())) {
    out.push_back({QV_TRY(db::read_text(st, 0)), QV_TRY(db::read_opt_text(st, 1)),
                   QV_TRY(db::read_text(st, 2)), QV_TRY(db::read_opt_text(st, 3)),
                   QV_TRY(db::read_opt_text(st, 4)), QV_TRY(db::read_opt_i64(st, 5)),
                   QV_TRY(db::read_opt_i64(st, 6)), QV_TRY(db::read_text(st, 7))});
  }
  return out;
}

Result<std::vector<Preset>> preset_list(db::Database& db) {
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(
      "SELECT id, name, body, created_at, updated_at FROM presets ORDER BY name"));
  std::vector<Preset> out;
  while (QV_TRY(st.step())) {
    out.push_back({QV_TRY(db::read_text(st, 0)), QV_TRY(db::read_text(st, 1)),
                   QV_TRY(db::read_text(st, 2)), QV_TRY(db::read_opt_i64(st, 3)),
                   QV_TRY(db::read_opt_i64(st, 4))});
  }
  return out;
}

}  // namespace

Result<void> register_library_prompt_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("create_prompt", [](CallContext ctx) -> CommandTask {
    auto title = QV_CO_TRY(ctx.optional_arg<std::string>("title"));
    auto body = QV_CO_TRY(ctx.arg<std::string>("body"));
    auto kind = QV_CO_TRY(ctx.optional_arg<std::string>("kind"));
    auto db = QV_CO_TRY(library_db(ctx));
    const std::string id = ids::new_ulid();
    auto done1 = co_await blocking(
        [&] { return core::library::insert_prompt(*db, id, title, body, kind, std::nullopt); });
    QV_CO_TRY(std::move(done1));
    co_return ReplyValue(id);
  }));

  QV_TRY(d.add_spawned("update_prompt", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto title = QV_CO_TRY(ctx.optional_arg<std::string>("title"));
    auto body = QV_CO_TRY(ctx.arg<std::string>("body"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done2 = co_await blocking([&] {
      return run_statement(*db,
                           "UPDATE prompts SET title = ?1, body = ?2, updated_at = "
                           "strftime('%s','now') WHERE id = ?3",
                           title, body, id);
    });
    QV_CO_TRY(std::move(done2));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("delete_prompt", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done3 = co_await blocking(
        [&] { return run_statement(*db, "DELETE FROM prompts WHERE id = ?1", id); });
    QV_CO_TRY(std::move(done3));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("link_prompt", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto prompt_id = QV_CO_TRY(ctx.arg<std::string>("promptId"));
    auto role = QV_CO_TRY(ctx.arg<std::string>("role"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done4 = co_await blocking(
        [&] { return core::library::link_asset_prompt(*db, asset_id, prompt_id, role); });
    QV_CO_TRY(std::move(done4));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("unlink_prompt", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto prompt_id = QV_CO_TRY(ctx.arg<std::string>("promptId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done5 = co_await blocking([&] {
      return run_statement(*db, "DELETE FROM asset_prompts WHERE asset_id = ?1 AND prompt_id = ?2",
                           asset_id, prompt_id);
    });
    QV_CO_TRY(std::move(done5));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("list_prompts_by_asset", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done6 = co_await blocking([&] { return linked_prompts(*db, asset_id); });
    co_return json::write_json(QV_CO_TRY(std::move(done6)));
  }));

  QV_TRY(d.add_spawned("assemble_pack", [](CallContext ctx) -> CommandTask {
    auto asset_ids = QV_CO_TRY(ctx.arg<std::vector<std::string>>("assetIds"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done7 = co_await blocking([&] { return prompt::assemble_prompt_pack(*db, asset_ids); });
    auto pack = QV_CO_TRY(std::move(done7));
    co_return json::write_json(pack);
  }));

  QV_TRY(d.add_spawned("list_presets", [](CallContext ctx) -> CommandTask {
    auto db = QV_CO_TRY(library_db(ctx));
    auto done8 = co_await blocking([&] { return preset_list(*db); });
    co_return json::write_json(QV_CO_TRY(std::move(done8)));
  }));

  QV_TRY(d.add_spawned("create_preset", [](CallContext ctx) -> CommandTask {
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto body = QV_CO_TRY(ctx.arg<std::string>("body"));
    auto db = QV_CO_TRY(library_db(ctx));
    const std::string id = ids::new_ulid();
    auto done9 = co_await blocking([&] {
      return run_statement(*db,
                           "INSERT INTO presets (id, name, body, created_at, updated_at) VALUES "
                           "(?1, ?2, ?3, strftime('%s','now'), strftime('%s','now'))",
                           id, name, body);
    });
    QV_CO_TRY(std::move(done9));
    ctx.app().emit_event(kPresetsChanged, nullptr);
    co_return ReplyValue(id);
  }));

  QV_TRY(d.add_spawned("update_preset", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto body = QV_CO_TRY(ctx.arg<std::string>("body"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done10 = co_await blocking([&] {
      return run_statement(*db,
                           "UPDATE presets SET name = ?1, body = ?2, updated_at = "
                           "strftime('%s','now') WHERE id = ?3",
                           name, body, id);
    });
    QV_CO_TRY(std::move(done10));
    ctx.app().emit_event(kPresetsChanged, nullptr);
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("delete_preset", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done11 = co_await blocking(
        [&] { return run_statement(*db, "DELETE FROM presets WHERE id = ?1", id); });
    QV_CO_TRY(std::move(done11));
    ctx.app().emit_event(kPresetsChanged, nullptr);
    co_return nullptr;
  }));
  return {};
}

}  // namespace qv::commands
