// Writing small zip and tar.gz archives with libarchive for install and unpacking tests, with
// entries the real packages never hold (absolute paths, ".." steps, links out of the folder).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

struct ArchiveEntry {
  std::string path;
  std::string content;
  unsigned mode = 0644;
  // A symbolic link to this target instead of a file, when not empty.
  std::string symlink;
  bool directory = false;
};

enum class ArchiveFormat { kZip, kTarGz };

// Fails the test when the archive cannot be written.
void write_archive(const std::filesystem::path& path, ArchiveFormat format,
                   const std::vector<ArchiveEntry>& entries);

}  // namespace qv::test
