// The first-frame poster of a reference video, made once into the record's folder.
#pragma once

#include <string>

#include "core/replication/store.h"

namespace qv::core::replication {

// The path of `first-frame.jpg` in the reference's folder, made from the checked reference video
// unless a decodable poster is already there. Blocking; callers run one at a time.
Result<std::string> write_replication_poster(const std::filesystem::path& root, std::string_view id,
                                             std::string_view project_id);

}  // namespace qv::core::replication
