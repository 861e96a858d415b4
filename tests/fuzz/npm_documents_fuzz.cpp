// libFuzzer target for the npm registry documents the Codex installer reads: any text gives a
// version or a package, or one of the installer's own failures, never a crash; a package always
// has both its tarball address and its integrity, and a version from the registry never adds a
// path step to the address built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/codex/registry_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qv::providers::codex;
  if (auto version = read_latest_version(text)) {
    const std::string base = "https://r.example";
    const std::string url = platform_package_url(base, *version, "linux-x64");
    const std::string_view tail =
        std::string_view(url).substr(base.size() + 15);  // "/@openai/codex/"
    if (tail.find('/') != std::string_view::npos || tail.find('?') != std::string_view::npos ||
        tail.find('#') != std::string_view::npos) {
      __builtin_trap();
    }
  }
  if (auto package = read_platform_package(text)) {
    (void)package->tarball.size();
    (void)package->integrity.size();
  }
  return 0;
}
