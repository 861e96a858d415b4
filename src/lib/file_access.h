// The web view's file-access scope as command handlers see it: the files the pages may load by
// path. An application handle that has such a scope implements this beside lib::AppHandle; one
// without pages to serve (a console tool) has nothing to widen.
#pragma once

#include <filesystem>

#include "lib/app_handle.h"
#include "support/app_error.h"

namespace qv::lib {

class FileAccess {
 public:
  virtual ~FileAccess() = default;
  // Lets the pages load `file` by its path. A refusal is an error whose text the command passes
  // on.
  virtual Result<void> allow_file_access(const std::filesystem::path& file) = 0;
};

// Allows `file` through the application's scope when it has one; success when it has none.
inline Result<void> allow_file_access(AppHandle& app, const std::filesystem::path& file) {
  if (auto* scope = dynamic_cast<FileAccess*>(&app)) return scope->allow_file_access(file);
  return {};
}

}  // namespace qv::lib
