// The local files the pages may load by path (images, thumbnails, videos): folders allowed
// recursively and single files. Every test canonicalises the asked path first, so links and
// ".." cannot step outside an allowed folder. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

class AssetScope {
 public:
  // Allows `dir` and, when `recursive`, everything below it (else its direct entries). A folder
  // that does not exist yet is recorded by its absolute, normalised form.
  void allow_directory(const std::filesystem::path& dir, bool recursive);
  void allow_file(const std::filesystem::path& file);

  // The canonical path when `path` is an existing file inside the scope; nothing otherwise.
  std::optional<std::filesystem::path> check(const std::filesystem::path& path) const;
  // Whether `path` (which need not exist) lies at or under an allowed folder, after resolving
  // what exists of it. Used for reads that are not of a single file (folder listings).
  bool covers(const std::filesystem::path& path) const;

 private:
  struct Dir {
    std::filesystem::path path;
    bool recursive;
  };
  mutable std::mutex mu_;
  std::vector<Dir> dirs_;
  std::vector<std::filesystem::path> files_;
};

// A reply plan for a local file request with an optional "Range" header.
struct FileRange {
  int status = 200;  // 200 whole file, 206 a part, 416 an unsatisfiable range
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t total = 0;
  std::string content_range;  // "bytes a-b/total" for 206, "bytes */total" for 416
};

// Parses a single "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else serves the whole
// file. An open-ended range is cut at `max_chunk` bytes so that a player streams in pieces.
FileRange plan_file_range(std::uint64_t total, std::optional<std::string_view> range_header,
                          std::uint64_t max_chunk);

// Media type of a local file by its extension (images and videos the library holds).
std::string_view local_file_media_type(const std::filesystem::path& path);

}  // namespace qv::shell
