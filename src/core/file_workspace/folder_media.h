// Every image and video file of the data folder: its places, its root and its project folders.
#pragma once

#include <string>
#include <vector>

#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/state.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

struct FolderMediaScan {
  std::vector<FolderEntry> entries;      // sorted by the bytes of the path text
  std::vector<std::string> unavailable;  // folder + "：" + the error's message
  friend bool operator==(const FolderMediaScan&, const FolderMediaScan&) = default;
  static constexpr auto json_record =
      json::record({.name = "FolderMediaScan"}, json::field("entries", &FolderMediaScan::entries),
                   json::field("unavailable", &FolderMediaScan::unavailable));
};

// Walks the places (in list order), the root and the project folders (ascending id), each real
// folder once however often it is reached. Names beginning with "." and links met inside a
// folder are skipped; a folder that cannot be resolved or read is named in `unavailable`.
// Entries have no version or preview yet. Never fails.
FolderMediaScan scan_folder_media(const FileWorkspaceConfig& config);

}  // namespace qv::core::file_workspace
