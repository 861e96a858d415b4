// A library with a data folder and a scheduled move of it (or of its old-layout files), for the
// executor's tests and its crash tests.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "common/test_library.h"
#include "core/file_workspace/move_state.h"
#include "core/file_workspace/state.h"

namespace qv::test {

struct MoveScene {
  std::filesystem::path base;         // canonical folder around everything
  std::filesystem::path source;       // the data folder
  std::filesystem::path target;       // where it goes
  std::filesystem::path config_file;  // file-workspace.json
  std::filesystem::path sibling;      // a folder whose name starts like the source's
};

// Writes a data folder (62 media files, a side record, a folder record), the library's rows that
// point into it and a sibling folder, saves the configuration, and schedules the move to
// base/"d2" through the preview and the schedule. `base` must be canonical.
MoveScene schedule_folder_move(TestLibrary& lib, const std::filesystem::path& base);

// Old-layout files in the library's images folder: "a" of project p1, "s" of p1 and p2 (p1 is
// older), "g" of no project, and "m" whose file is gone; the data folder at base/"QuorvelleLibrary"
// exists. Schedules the history move (skipping the missing file).
MoveScene schedule_history_move(TestLibrary& lib, const std::filesystem::path& base);

// The state as the next start reads it from the configuration file.
std::shared_ptr<core::file_workspace::FileWorkspaceState> load_state(
    const std::filesystem::path& config_file);

core::file_workspace::MoveStatus read_status(const std::filesystem::path& config_file);

}  // namespace qv::test
