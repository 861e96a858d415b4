// The hook through which every import hands a new (or re-used) asset to automatic naming. It
// takes the application handle, so it sits with the plumbing above the stores: it gives naming
// the settings, the events and the understanding providers of the running application.
#pragma once

#include <memory>
#include <string_view>

#include "core/assets/asset.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "lib/app_handle.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "support/runtime.h"

namespace qv::core::records {
class AutoNamer;
}

namespace qv::lib {

class AppNamingHost;

// The application's automatic naming, made once by setup. Each call starts one background run
// and returns at once; none fails its caller. The runs share its three naming permits and hold
// its database handle; they outlive the call and may outlive this object: once it is gone a run
// still going sees default settings, emits nothing and asks no cloud account.
class AutoNaming {
 public:
  // Events go to `app`; `settings` are read as they are when a run starts (none: the defaults);
  // `cloud` answers the cloud's understanding (none: no account); `providers` gives the ids
  // naming asks by. The runs are tasks on `runtime`.
  AutoNaming(AppHandle& app, Runtime& runtime, db::SharedDatabase db,
             std::shared_ptr<SettingsState> settings, std::shared_ptr<net::CloudAccess> cloud,
             std::shared_ptr<const core::ProviderTable> providers);
  // Detaches, as detach() does.
  ~AutoNaming();
  AutoNaming(const AutoNaming&) = delete;
  AutoNaming& operator=(const AutoNaming&) = delete;

  // The application is going: runs still going see default settings, emit nothing and ask no
  // cloud account from now on.
  void detach();

  // Names a new picture from what the model sees in it, when the user switched that on.
  void schedule_auto_name(const core::assets::Asset& asset);
  // Names a newly generated picture from the prompt of its newest generation record.
  void schedule_auto_name_only(std::string_view asset_id);
  // Names a generated asset from its newest caption.
  void schedule_auto_name_from_text(std::string_view asset_id);

 private:
  db::SharedDatabase db_;
  std::shared_ptr<AppNamingHost> host_;
  std::shared_ptr<core::records::AutoNamer> namer_;
};

}  // namespace qv::lib
