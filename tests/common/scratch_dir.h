// A fresh folder per test, removed with everything in it when the object goes away. Tests run
// in parallel, so each one works only in its own. Also the few file helpers tests use to set up
// and look at what a call left on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

class ScratchDir {
 public:
  // Under the system's temporary folder.
  ScratchDir();
  // Under `parent` (another file system, such as /dev/shm); fails the test when it cannot.
  explicit ScratchDir(const std::filesystem::path& parent);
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
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
// The whole content of `path`; fails the test on error.
std::string read_file(const std::filesystem::path& path);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

bool path_present(const std::filesystem::path& p);
// Every name in the folder (not recursive), sorted; empty when it is missing.
std::vector<std::string> names_in(const std::filesystem::path& dir);
// Regular files below `dir`, recursively; none when it does not exist.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir);

}  // namespace qv::test
