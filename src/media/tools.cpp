/*
 * Locates the ffmpeg and ffprobe programs, proves a candidate by running it with "-version", and
 * runs helper processes under a time limit. A lookup tries the cache, then the environment
 * override, then a folder search, and a path enters the cache after its version check has passed.
 * The cache and the helper path share one mutex, which is not held while a program runs. Failures
 * are not remembered, so the next lookup searches again.
 */
#include "media/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/process_cpu_wait.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;

// Sidecar name of a tool shipped for this target, after the tool's plain name.
constexpr const char* kTargetSuffix = "-x86_64-unknown-linux-gnu";

std::mutex g_cache_mutex;
// Indexed by the tool's enum value. Once filled, a cell keeps its path until the test reset
// empties it.
std::optional<fs::path> g_cache[2];
std::optional<fs::path> g_helper;  // guarded by g_cache_mutex

std::optional<fs::path> cached(MediaTool tool) {
  std::lock_guard lock(g_cache_mutex);
  return g_cache[static_cast<int>(tool)];
}

// Two threads may probe the same tool at once, since the lock is not held between lookup and
// store. The first to arrive fills the cell and later ones get that path back, so callers agree on
// one program.
fs::path store_cached(MediaTool tool, fs::path path) {
  std::lock_guard lock(g_cache_mutex);
  auto& cell = g_cache[static_cast<int>(tool)];
  if (!cell) cell = std::move(path);
  return *cell;
}

class FolderList {
 public:
  void add(const fs::path& p) {
    // Relative entries are dropped, among them "." and the empty piece in "/a::/b", so the search
    // does not depend on the current folder.
    if (p.empty() || !p.is_absolute()) return;
    // A linear scan keeps insertion order, which is the search priority. The comparison is on the
    // path's text, so two links to one folder both stay in the list.
    for (const auto& e : folders_)
      if (e.compare(p) == 0) return;
    folders_.push_back(p);
  }
  const std::vector<fs::path>& folders() const { return folders_; }

 private:
  std::vector<fs::path> folders_;
};

std::vector<fs::path> candidate_folders() {
  FolderList list;
  if (auto exe = platform::current_executable()) {
    fs::path dir = exe->parent_path();
    list.add(dir);
    list.add(dir / "binaries");
  }
  // A folder known for either tool serves the search for the other, as the two are often installed
  // side by side. A path already proven takes precedence over the override.
  for (MediaTool t : {MediaTool::FFmpeg, MediaTool::FFprobe}) {
    if (auto c = cached(t))
      list.add(c->parent_path());
    else if (auto o = media_tool_env_override(t))
      list.add(fs::path(*o).parent_path());
  }
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    // For "/a:/b" the first pass adds "/a" and cuts the rest to "/b". The second finds no colon,
    // adds "/b" whole and stops, so the last entry is not lost.
    while (true) {
      auto colon = rest.find(':');
      list.add(fs::path(std::string(rest.substr(0, colon))));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return list.folders();
}

std::string start_failure(MediaTool tool, const fs::path& path, const std::string& why) {
  return fmt::format("{} 已定位但无法启动：{}（{}）", media_tool_name(tool), path.string(), why);
}

// Replaces invalid UTF-8 with U+FFFD; only the banner's start is compared afterwards.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // The lead byte's high bits give the sequence length: 0xE4 >> 4 is 14, hence 3 bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gets 0, which marks it invalid.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is checked against the input first, so the loop below cannot read past the end.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Advances a single byte to pick up the next valid character. A 3-byte sequence cut after
      // two bytes therefore yields two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

const char* media_tool_name(MediaTool tool) {
  return tool == MediaTool::FFmpeg ? "ffmpeg" : "ffprobe";
}

const char* media_tool_env_name(MediaTool tool) {
  return tool == MediaTool::FFmpeg ? "QUORVELLE_FFMPEG_BINARY" : "QUORVELLE_FFPROBE_BINARY";
}

std::optional<std::string> media_tool_env_override(MediaTool tool) {
  const char* v = std::getenv(media_tool_env_name(tool));
  // A variable set to an empty string counts as unset, so the folder search still runs.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Result<void> probe_tool_version(MediaTool tool, const fs::path& path) {
  platform::ProcessOptions cmd;
  cmd.program = path;
  cmd.args = {"-version"};
  cmd.stdout_mode = platform::Stdio::Pipe;
  platform::RunLimits limits;
  // Bounded so that a program that never answers cannot stall every caller; a busy machine
  // only slows a working tool down (seconds spent waiting for a CPU), which is not a hang.
  limits.timeout = kMediaHelperTimeout;
  limits.output_cap = 64 * 1024;
  auto run = platform::run_process_excluding_cpu_wait(cmd, limits);
  if (!run) {
    const IoError* io = run.error().io_error();
    return fail(AppError::media(
        start_failure(tool, path, io ? io->display() : format_app_error(run.error()))));
  }
  // Checked before the exit status so that a timeout gets its own message rather than being
  // reported as a failed run.
  if (run->timed_out)
    return fail(AppError::media(
        fmt::format("{} 已定位但运行超时：{}", media_tool_name(tool), path.string())));
  if (!run->status.success())
    return fail(
        AppError::media(fmt::format("{} 已定位但运行失败：{}（退出状态 {}）", media_tool_name(tool),
                                    path.string(), run->status.code)));
  // The tool's own name is part of the expected text, so an ffprobe binary placed under the name
  // ffmpeg is refused even though it runs and exits with 0.
  std::string banner = std::string(media_tool_name(tool)) + " version ";
  if (!lossy_utf8(run->out).starts_with(banner))
    return fail(AppError::media(
        fmt::format("{} 返回了无法识别的版本信息：{}", media_tool_name(tool), path.string())));
  return {};
}

Result<fs::path> resolve_media_tool(MediaTool tool) {
  if (auto c = cached(tool)) return *c;
  const char* name = media_tool_name(tool);
  std::vector<fs::path> folders = candidate_folders();

  // An override is binding: when it is missing or fails its check, the error is returned and the
  // folders are not searched.
  if (auto over = media_tool_env_override(tool)) {
    std::error_code ec;
    // Resolving links also requires the file to exist, which is how a missing path is told apart
    // from other failures. The resolved path is the one probed and cached.
    fs::path canon = fs::canonical(fs::path(*over), ec);
    if (ec == std::errc::no_such_file_or_directory)
      return fail(AppError::media(
          fmt::format("{} 指定的 {} 路径不存在：{}", media_tool_env_name(tool), name, *over)));
    if (ec) return fail(AppError::media(start_failure(tool, fs::path(*over), ec.message())));
    QV_TRY(probe_tool_version(tool, canon));
    return store_cached(tool, canon);
  }

  std::optional<AppError> first_failure;
  // Folders reached through links (/bin and /usr/bin) lead to one file: it runs once, and a
  // slow or hanging copy costs its time once, not once per name it goes by.
  std::vector<fs::path> probed;
  const std::string names[2] = {name, std::string(name) + kTargetSuffix};
  // Folder order outranks name order: a suffixed name in an earlier folder is tried before the
  // plain name in a later one.
  for (const auto& dir : folders) {
    for (const auto& file : names) {
      fs::path cand = dir / file;
      std::error_code ec;
      if (!fs::exists(cand, ec)) continue;
      fs::path canon = fs::canonical(cand, ec);
      if (!ec) {
        if (std::find(probed.begin(), probed.end(), canon) != probed.end()) continue;
        probed.push_back(canon);
      }
      Result<void> ok =
          ec ? Result<void>(fail(AppError::media(start_failure(tool, cand, ec.message()))))
             : probe_tool_version(tool, canon);
      if (ok) return store_cached(tool, canon);
      // A broken copy does not end the search, since a later folder may hold a working one. The
      // earliest failure is kept because it belongs to the candidate with the highest priority,
      // and it is returned when no candidate passes.
      if (!first_failure) first_failure = ok.error();
    }
  }
  if (first_failure) return fail(*first_failure);
  return fail(
      AppError::media(fmt::format("应用未找到 {0}；已检查应用工具目录、PATH "
                                  "和常见安装位置。这不代表本机未安装。请确认已有安装中的 "
                                  "{0} 路径（可通过 {1} 指定）",
                                  name, media_tool_env_name(tool))));
}

// A failure to start is passed on unchanged, whereas a failed wait becomes a Media error. The exit
// status is returned without being judged, so callers must check it themselves.
Result<platform::ExitStatus> run_media_helper(const platform::ProcessOptions& command,
                                              std::string_view timeout_text) {
  auto child = QV_TRY(platform::ChildProcess::spawn(command));
  auto st = child.wait_for(kMediaHelperTimeout);
  if (!st) {
    child.kill_and_wait();
    const IoError* io = st.error().io_error();
    return fail(AppError::media(io ? io->display() : format_app_error(st.error())));
  }
  // An empty value means the time ran out with the child still running. It is killed and waited
  // for before returning, so no process is left behind.
  if (!*st) {
    child.kill_and_wait();
    return fail(AppError::media(std::string(timeout_text)));
  }
  return **st;
}

Result<void> run_thumbnail_command(platform::ProcessOptions command) {
  // The command is a by-value copy, so overriding its streams does not touch the caller's. With no
  // pipes attached, the child cannot block on output that nobody reads.
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  auto st = QV_TRY(run_media_helper(command, "视频封面提取超时"));
  if (!st.success()) return fail(AppError::media("视频封面提取失败"));
  return {};
}

Result<fs::path> helper_executable() {
  {
    // The inner scope releases the lock before the fallback asks the platform for this program's
    // own path.
    std::lock_guard lock(g_cache_mutex);
    if (g_helper) return *g_helper;
  }
  return platform::current_executable();
}

void set_helper_executable(fs::path path) {
  std::lock_guard lock(g_cache_mutex);
  g_helper = std::move(path);
}

// Clears the tool paths and leaves the helper path as it was set.
void reset_media_tool_cache_for_tests() {
  std::lock_guard lock(g_cache_mutex);
  g_cache[0].reset();
  g_cache[1].reset();
}

}  // namespace qv::media
