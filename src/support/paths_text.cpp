/*
 * Turns file system paths into valid UTF-8 text, either as they stand for display or rewritten
 * into a key for comparison.
 */
#include "support/paths_text.h"

#include <algorithm>

#include "support/unicode.h"

namespace qv::text {

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8_lossy(path.native());
}

std::string normalize_path_text(const std::filesystem::path& path) {
  std::string key = to_valid_utf8_lossy(path.native());
  std::replace(key.begin(), key.end(), '\\', '/');
  constexpr std::string_view kVerbatimUnc = "//?/UNC/";
  constexpr std::string_view kVerbatim = "//?/";
  // The longer prefix is tested first: the shorter one matches it too and would leave
  // "UNC/server/share".
  if (key.starts_with(kVerbatimUnc)) return "//" + key.substr(kVerbatimUnc.size());
  if (key.starts_with(kVerbatim)) return key.substr(kVerbatim.size());
  return key;
}

}  // namespace qv::text
