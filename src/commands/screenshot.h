// What the screenshot commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/screenshot/shortcut_service.h"
#include "lib/settings.h"
#include "support/app_error.h"

namespace qv::commands {

struct ScreenshotCommands {
  std::shared_ptr<core::screenshot::ScreenshotServices> services;
  std::shared_ptr<lib::SettingsState> settings;

  static ScreenshotCommands from(const CommandDeps& d);

  // The services, or the refusal of a program built without them.
  Result<core::screenshot::ScreenshotServices*> get() const {
    if (!services) return fail(AppError::other("截图工具不可用"));
    return services.get();
  }
};

}  // namespace qv::commands
