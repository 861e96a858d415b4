// What command handlers may ask of the running application: events to the pages, a restart and
// wider file access for the pages. The window shell implements it; tests use a recording
// implementation.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::lib {

class WebViews;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to every window, or to the one named by `window` when it is not empty.
  virtual void emit_event(std::string_view event, const nlohmann::json& payload,
                          std::string_view window = {}) = 0;
  // The same for a payload whose members keep their order (a record written from its type), or
  // whose text is already written (`json::raw_json`). This form parses such a text again; the
  // window shell sends it as it is.
  virtual void emit_ordered_event(std::string_view event, const nlohmann::ordered_json& payload,
                                  std::string_view window = {});

  // Asks the event loop to end and the program to start again with the same arguments. When
  // the loop is already gone it logs "failed to request exit: ...", cleans up and restarts at
  // once.
  virtual void request_restart() = 0;

  // Lets the pages load `dir` and every file below it by path. A refusal is an error whose text
  // the command passes on unchanged. An application without pages has nothing to widen.
  virtual Result<void> allow_folder_access(const std::filesystem::path& dir) {
    (void)dir;
    return {};
  }
  // The same for one file.
  virtual Result<void> allow_file_access(const std::filesystem::path& file) {
    (void)file;
    return {};
  }

  // The child web views of the windows; none for an application without windows.
  virtual WebViews* web_views() { return nullptr; }
};

}  // namespace qv::lib
