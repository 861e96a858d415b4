/*
 * Provides two scheduling functions with empty bodies: both ignore their arguments, so calling
 * either one changes nothing.
 */
#include "core/library/autoname_hook.h"

namespace qv::core::library {

void schedule_auto_name(lib::AppHandle& app, db::Database& db, const Asset& asset) {
  (void)app;
  (void)db;
  (void)asset;
}

void schedule_auto_name_only(lib::AppHandle& app, db::Database& db, std::string_view asset_id) {
  (void)app;
  (void)db;
  (void)asset_id;
}

}  // namespace qv::core::library
