#include "lib/autoname_hook.h"

namespace qv::lib {

void schedule_auto_name(AppHandle& app, db::Database& db, const core::library::Asset& asset) {
  (void)app;
  (void)db;
  (void)asset;
}

void schedule_auto_name_only(AppHandle& app, db::Database& db, std::string_view asset_id) {
  (void)app;
  (void)db;
  (void)asset_id;
}

void schedule_auto_name_from_text(AppHandle& app, db::Database& db, std::string_view asset_id) {
  (void)app;
  (void)db;
  (void)asset_id;
}

}  // namespace qv::lib
