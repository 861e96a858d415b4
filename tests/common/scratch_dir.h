// A fresh folder per test under the system's temporary folder, removed with everything in it
// when the object goes away. Tests run in parallel, so each one works only in its own.
#pragma once

#include <filesystem>
#include <string_view>

namespace qv::test {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path` (replacing it), creating missing folders; fails the test on error.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of `path`; fails the test on error.
std::string read_file(const std::filesystem::path& path);

}  // namespace qv::test
