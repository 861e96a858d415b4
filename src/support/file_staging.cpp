/*
 * Builds hidden temporary names beside a target file and reads them back, so that a leftover can
 * be matched to the file it was meant for. Building and parsing rely on the same layout and must
 * change together. A separate call flushes a whole file system.
 */
#include "support/file_staging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/ids.h"
#include "support/unique_fd.h"

namespace qv::files {
namespace {

constexpr std::string_view kSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

// Upper-case hex is refused, because format_uuid writes only lower case.
bool is_uuid_text(std::string_view s) {
  if (s.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::filesystem::path staging_path_beside(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + "." + ids::new_uuid_v4() + ".tmp");
}

std::optional<std::string> staged_file_owner(std::string_view name) {
  // "." + at least one byte + "." + uuid + ".tmp"
  if (name.size() < 1 + 1 + 1 + kUuidLength + kSuffix.size()) return std::nullopt;
  if (name.front() != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - kSuffix.size());
  // Cut from the end, so dots in the owner's name do no harm: ".a.txt." before the UUID becomes
  // the head, and dropping its outer dots gives "a.txt". The length check above keeps these
  // subtractions from wrapping.
  const std::string_view uuid = rest.substr(rest.size() - kUuidLength);
  const std::string_view head = rest.substr(0, rest.size() - kUuidLength);
  if (!is_uuid_text(uuid) || head.size() < 3 || head.back() != '.') return std::nullopt;
  return std::string(head.substr(1, head.size() - 2));
}

// Exactly 41 bytes, two fewer than staged_file_owner accepts, so no name passes both.
bool is_anonymous_temporary(std::string_view name) {
  return name.size() == 1 + kUuidLength + kSuffix.size() && name.front() == '.' &&
         name.ends_with(kSuffix) && is_uuid_text(name.substr(1, kUuidLength));
}

Result<void> sync_file_system(const std::filesystem::path& path) {
  // syncfs needs only some descriptor on the file system, so read-only is enough and a folder
  // works too.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  if (::syncfs(fd.get()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace qv::files
