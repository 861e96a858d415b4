/*
 * Serves the manifest bytes linked into the program between two symbols, and finds the running
 * program's folder by reading a symlink.
 */
#include "core/onboarding/builtin_pack.h"

#include <system_error>

#ifdef QV_HAVE_BUILTIN_PACK
extern "C" const char qv_builtin_pack_manifest_begin[];
extern "C" const char qv_builtin_pack_manifest_end[];
#endif

namespace qv::core::onboarding {

std::string_view builtin_pack_manifest() {
#ifdef QV_HAVE_BUILTIN_PACK
  // The distance between the symbols gives the length, so no terminating NUL is needed.
  return {qv_builtin_pack_manifest_begin,
          static_cast<std::size_t>(qv_builtin_pack_manifest_end - qv_builtin_pack_manifest_begin)};
#else
  return {};
#endif
}

Result<std::filesystem::path> resource_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(ec));
  return exe.parent_path();
}

}  // namespace qv::core::onboarding
