// What the source browser commands are built with.
#pragma once

#include <memory>

#include "browsing/source_browser/source_browser.h"
#include "commands/family_rows.h"

namespace qv::commands {

struct SourceBrowserCommands {
  std::shared_ptr<browsing::source_browser::SourceBrowserState> state;
  static SourceBrowserCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
