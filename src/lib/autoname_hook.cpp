#include "lib/autoname_hook.h"

namespace qv::lib {

void schedule_auto_name(AppHandle& app, db::Database& db, const core::library::Asset& asset) {
  (void)app;
  (void)db;
  (void)asset;
}

}  // namespace qv::lib
