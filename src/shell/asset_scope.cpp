/*
 * Guards and plans the serving of local files to the pages. AssetScope stores resolved folders and
 * files under a mutex and compares resolved request paths with them: check() is for reading one
 * existing file, covers() for paths that may be folders or not exist yet. plan_file_range() turns
 * a Range header into status, offset and length without touching the file, and
 * local_file_media_type() picks the type from the extension.
 */
#include "shell/asset_scope.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  // Links are followed in the part of the path that exists, and the rest is only normalised as
  // text, so a folder can be allowed before it is created.
  auto c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return fs::absolute(p).lexically_normal();
  return c;
}

// Whether `child` is `parent` itself or lies below it, compared by whole components.
bool under(const fs::path& parent, const fs::path& child, bool recursive) {
  auto pi = parent.begin(), pe = parent.end();
  auto ci = child.begin(), ce = child.end();
  // A trailing empty component (from "dir/") is ignored.
  for (; pi != pe; ++pi, ++ci) {
    if (pi->empty()) continue;
    // Comparing whole components keeps "/p/img" from covering "/p/img2/a.png", which a plain text
    // prefix would let through.
    if (ci == ce || *pi != *ci) return false;
  }
  std::size_t extra = static_cast<std::size_t>(std::distance(ci, ce));
  // Without recursion at most one further component is allowed: "/p/img" covers "/p/img/a.png" but
  // not "/p/img/x/a.png".
  return recursive || extra <= 1;
}

}  // namespace

void AssetScope::allow_directory(const fs::path& dir, bool recursive) {
  // Resolved before the lock is taken, so slow file system calls do not hold up other threads.
  auto p = resolved(dir);
  std::lock_guard lock(mu_);
  dirs_.push_back({std::move(p), recursive});
}

void AssetScope::allow_file(const fs::path& file) {
  auto p = resolved(file);
  std::lock_guard lock(mu_);
  files_.push_back(std::move(p));
}

std::optional<fs::path> AssetScope::check(const fs::path& path) const {
  // A relative path would depend on the working directory, so it is refused.
  if (!path.is_absolute()) return std::nullopt;
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  // canonical() fails for a missing file; folders and devices are refused here too. Callers should
  // open the returned path, since that is the one tested, not the link that was asked for.
  if (ec || !fs::is_regular_file(c, ec)) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& f : files_) {
    if (f == c) return c;
  }
  for (const auto& d : dirs_) {
    // under() also accepts the folder's own path; the second test refuses it when a regular file
    // now stands there.
    if (under(d.path, c, d.recursive) && c != d.path) return c;
  }
  return std::nullopt;
}

bool AssetScope::covers(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  auto c = resolved(path);
  std::lock_guard lock(mu_);
  for (const auto& d : dirs_) {
    // Here the allowed folder itself counts, so that it can be listed.
    if (under(d.path, c, d.recursive)) return true;
  }
  for (const auto& f : files_) {
    if (f == c) return true;
  }
  return false;
}

// For 1000 bytes, "bytes=-200" gives offset 800 and "bytes 800-999/1000"; "bytes=200-" with a
// max_chunk of 500 gives 200-699. max_chunk must be at least 1.
FileRange plan_file_range(std::uint64_t total, std::optional<std::string_view> header,
                          std::uint64_t max_chunk) {
  FileRange whole{.status = 200, .offset = 0, .length = total, .total = total, .content_range = {}};
  if (!header) return whole;
  std::string_view h = *header;
  if (!h.starts_with("bytes=")) return whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return whole;  // several ranges: send it all
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto num = [](std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be digits that fit 64 bits; "12x" or an empty text fails, and the caller
    // falls back to the whole file.
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  std::uint64_t first = 0, last = 0;
  auto unsatisfiable = [&] {
    return FileRange{
        .status = 416, .total = total, .content_range = "bytes */" + std::to_string(total)};
  };
  if (a.empty()) {  // the last n bytes
    std::uint64_t n = 0;
    if (!num(b, n)) return whole;
    // An empty file has no satisfiable range; leaving here also keeps total - 1 from wrapping
    // below zero.
    if (n == 0 || total == 0) return unsatisfiable();
    n = std::min(n, total);
    first = total - n;
    last = total - 1;
  } else {
    if (!num(a, first)) return whole;
    if (first >= total) return unsatisfiable();
    if (b.empty()) {
      last = std::min(total - 1, first + max_chunk - 1);
    } else {
      if (!num(b, last) || last < first) return whole;
      last = std::min(last, total - 1);
    }
  }
  return FileRange{.status = 206,
                   .offset = first,
                   .length = last - first + 1,
                   .total = total,
                   .content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                    "/" + std::to_string(total)};
}

std::string_view local_file_media_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // tolower() is undefined for negative char values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".webm") return "video/webm";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".avi") return "video/x-msvideo";
  return "application/octet-stream";
}

}  // namespace qv::shell
