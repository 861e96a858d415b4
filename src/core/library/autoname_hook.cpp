#include "core/library/autoname_hook.h"

namespace qv::core::library {

void schedule_auto_name(lib::AppHandle& app, db::Database& db, const Asset& asset) {
  (void)app;
  (void)db;
  (void)asset;
}

}  // namespace qv::core::library
