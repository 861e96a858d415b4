#include "core/assets/rename_target.h"

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/files.h"
#include "support/unicode.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

// Taken means anything is there, a dangling link included: a move onto it would be refused.
bool name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

fs::path with_name(const fs::path& folder, std::string_view stem, const std::string& ext) {
  std::string name(stem);
  if (!ext.empty()) {
    name += '.';
    name += ext;
  }
  return folder / name;
}

}  // namespace

fs::path rename_target_path(const fs::path& current, std::string_view stem,
                            std::string_view distinguish) {
  const fs::path folder = current.has_parent_path() ? current.parent_path() : fs::path(".");
  std::string ext;
  if (current.has_extension()) {
    const std::string e = current.extension().string().substr(1);
    if (text::is_valid_utf8(e)) ext = e;
  }

  const fs::path first = with_name(folder, stem, ext);
  if (first == current) return first;
  if (!name_taken(first)) return first;

  // Ids imported within minutes share their first characters, so the short suffix alone can
  // collide; lengthen it (and then count) until the name is free or is the file itself.
  const std::size_t id_len = text::scalar_count(distinguish);
  for (std::size_t n = std::min<std::size_t>(6, id_len);; ++n) {
    std::string suffix;
    if (n <= id_len) {
      suffix = std::string(text::truncate_scalars(distinguish, n));
    } else {
      suffix = fmt::format("{}_{}", distinguish, n - id_len + 1);
    }
    const fs::path candidate = with_name(folder, fmt::format("{}_{}", stem, suffix), ext);
    if (candidate == current || !name_taken(candidate)) return candidate;
  }
}

Result<fs::path> move_to_rename_target(files::FileEnv& env, const fs::path& current,
                                       std::string_view stem, std::string_view distinguish) {
  for (int attempt = 0;; ++attempt) {
    const fs::path target = rename_target_path(current, stem, distinguish);
    if (target == current) return target;
    auto moved = files::rename_or_copy_file(env, current, target);
    if (moved) return target;
    const auto* io = moved.error().io_error();
    if (!io || io->code != EEXIST || attempt >= 16) return fail(moved.error());
  }
}

}  // namespace qv::core::assets
