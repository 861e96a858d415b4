/*
 * Finds a media file's extension, size, displayed dimensions and duration. Files without a video
 * extension get only an image header reading; videos try up to three sources in order: the
 * built-in MP4 reader (mp4, mov and m4v only), a worker process, then ffprobe. A failure moves on
 * to the next source, and only the error of the last one reaches the caller. All three sources end
 * in make_probe_meta, which refuses zero sizes and unusable durations. Both child processes run
 * through run_probe_command, which collects their output in a temporary file, and their JSON
 * answers are checked field by field.
 */
#include "media/probe.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "media/image_header.h"
#include "media/mp4_boxes.h"
#include "media/tools.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kMaxProbeAnswer = 65536;

// "clip.MP4" gives "mp4". The result is empty for a name without an extension, for one ending in a
// dot, and for an extension that is not UTF-8; probe_meta_to_json relies on that last case.
std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return {};
  ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::to_lower(ext);
}

// Parses one JSON document, refusing a member given twice in any object.
Result<json> parse_json_strict(std::string_view text) {
  qv::json::ParseOptions options;
  options.duplicate_keys = qv::json::DuplicateKeys::kRefuse;
  auto v = qv::json::parse_json(text, options);
  if (!v) return fail(AppError::other(v.error()));
  return std::move(*v);
}

// The pointer refers into `obj`, which must outlive it. A member holding null counts as present
// and is left to the type checks of the caller.
Result<const json*> member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(AppError::other(fmt::format("missing field `{}`", key)));
  return &*it;
}

template <class U>
Result<U> as_unsigned(const json& v, const char* key) {
  if (v.is_number_unsigned() && v.get<uint64_t>() <= std::numeric_limits<U>::max())
    return static_cast<U>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0 &&
      static_cast<uint64_t>(v.get<int64_t>()) <= std::numeric_limits<U>::max())
    return static_cast<U>(v.get<int64_t>());
  return fail(AppError::other(fmt::format("invalid value for `{}`: {}", key, v.dump())));
}

// Whole numbers are accepted too, so a duration of 12 reads as 12.0.
Result<double> as_double(const json& v, const char* key) {
  if (v.is_number()) return v.get<double>();
  return fail(AppError::other(fmt::format("invalid value for `{}`: {}", key, v.dump())));
}

// Accepts an object, whose unknown members are ignored, or an array of exactly five values in the
// order ext, width, height, size, duration. The pointers refer into `v`, so both shapes share the
// checks below.
Result<ProbeMeta> probe_meta_from_value(const json& v) {
  ProbeMeta m;
  const json *ext, *w, *h, *size, *dur;
  if (v.is_array()) {
    if (v.size() != 5)
      return fail(AppError::other(fmt::format("invalid length {}, expected 5 elements", v.size())));
    ext = &v[0], w = &v[1], h = &v[2], size = &v[3], dur = &v[4];
  } else if (v.is_object()) {
    ext = QV_TRY(member(v, "ext"));
    w = QV_TRY(member(v, "width"));
    h = QV_TRY(member(v, "height"));
    size = QV_TRY(member(v, "size"));
    dur = QV_TRY(member(v, "duration"));
  } else {
    return fail(AppError::other("invalid type, expected struct ProbeMeta"));
  }
  if (!ext->is_string()) return fail(AppError::other("invalid value for `ext`"));
  m.ext = ext->get<std::string>();
  m.width = QV_TRY(as_unsigned<uint32_t>(*w, "width"));
  m.height = QV_TRY(as_unsigned<uint32_t>(*h, "height"));
  m.size = QV_TRY(as_unsigned<uint64_t>(*size, "size"));
  m.duration = QV_TRY(as_double(*dur, "duration"));
  return m;
}

// Reads the first video stream's facts from FFprobe's JSON answer.
struct FfprobeFacts {
  bool has_stream = false;
  uint32_t width = 0, height = 0;
  bool swap = false;
  std::string duration;
};

// Every listed stream is validated, but only the first supplies the facts. An empty list is no
// error here: `has_stream` stays false and the caller reports it. The container's duration is
// required as text and is converted later.
Result<FfprobeFacts> parse_ffprobe_output(std::string_view text) {
  json v = QV_TRY(parse_json_strict(text));
  if (!v.is_object()) return fail(AppError::other("invalid type, expected struct Output"));
  const json* streams = QV_TRY(member(v, "streams"));
  const json* format = QV_TRY(member(v, "format"));
  if (!streams->is_array()) return fail(AppError::other("invalid value for `streams`"));
  if (!format->is_object()) return fail(AppError::other("invalid value for `format`"));
  const json* dur = QV_TRY(member(*format, "duration"));
  if (!dur->is_string()) return fail(AppError::other("invalid value for `duration`"));
  FfprobeFacts f;
  f.duration = dur->get<std::string>();
  for (const auto& s : *streams) {
    if (!s.is_object()) return fail(AppError::other("invalid type, expected struct Stream"));
    uint32_t w = QV_TRY(as_unsigned<uint32_t>(*QV_TRY(member(s, "width")), "width"));
    uint32_t h = QV_TRY(as_unsigned<uint32_t>(*QV_TRY(member(s, "height")), "height"));
    std::vector<std::optional<int32_t>> rotations;
    if (auto it = s.find("side_data_list"); it != s.end()) {
      if (!it->is_array()) return fail(AppError::other("invalid value for `side_data_list`"));
      for (const auto& sd : *it) {
        if (!sd.is_object()) return fail(AppError::other("invalid type, expected struct Rotation"));
        auto r = sd.find("rotation");
        // Side data without a rotation is recorded as empty and passed over when the rotation is
        // chosen.
        if (r == sd.end() || r->is_null()) {
          rotations.push_back(std::nullopt);
          continue;
        }
        if (!r->is_number_integer() || r->get<int64_t>() < std::numeric_limits<int32_t>::min() ||
            r->get<int64_t>() > std::numeric_limits<int32_t>::max())
          return fail(AppError::other(fmt::format("invalid value for `rotation`: {}", r->dump())));
        rotations.push_back(static_cast<int32_t>(r->get<int64_t>()));
      }
    }
    if (!f.has_stream) {
      f.has_stream = true;
      f.width = w;
      f.height = h;
      // The first rotation present decides, and later ones are ignored.
      for (const auto& r : rotations) {
        if (!r) continue;
        // The C++ remainder keeps the sign, hence the correction: -90 becomes 90 and swaps the
        // sides, 270 also leaves 90, while 180 leaves 0 and does not swap.
        int rem = *r % 180;
        if (rem < 0) rem += 180;
        if (rem == 90) f.swap = true;
        break;
      }
    }
  }
  return f;
}

// The whole text must be a number: "12.5" converts, but "12.5s", "N/A" and empty text give NaN,
// which make_probe_meta then refuses.
double parse_decimal(const std::string& s) {
  if (s.empty()) return std::nan("");
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(begin, &end);
  if (end != begin + s.size()) return std::nan("");
  return d;
}

// An errno of 0 means a short read, so there the message is carried instead. Timing messages are
// already meant for the user and pass through without the prefix that format errors get.
AppError from_mp4_error(const mp4::Mp4Error& e) {
  switch (e.kind) {
    case mp4::Mp4Error::Kind::Io:
      return e.io_errno ? AppError::io_errno(e.io_errno) : AppError::io(IoError::custom(e.message));
    case mp4::Mp4Error::Kind::Format:
      return AppError::media("mp4 解析失败：" + e.message);
    case mp4::Mp4Error::Kind::Timing:
      break;
  }
  return AppError::media(e.message);
}

Result<ProbeMeta> probe_mp4(const fs::path& path, const std::string& ext, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno));
  // FdSource does not own the descriptor, so this guard closes it on every return path. It is
  // declared before the source and therefore outlives it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(AppError::io_errno(errno));
  mp4::FdSource src(fd);
  // The reader is bounded by the size of the file actually opened; `size`, measured earlier
  // through the path, is only reported.
  auto info = mp4::read_mp4_info(src, static_cast<uint64_t>(st.st_size));
  if (!info) return fail(from_mp4_error(info.error()));
  auto facts = mp4::video_facts(*info);
  if (!facts) return fail(from_mp4_error(facts.error()));
  return make_probe_meta(ext, size, facts->width, facts->height, facts->duration);
}

// Only width, height and duration are taken from the worker's answer. The extension and size stay
// those measured by the caller, though the answer must still contain valid ones to parse.
Result<ProbeMeta> probe_with_worker(const fs::path& path, const std::string& ext, uint64_t size) {
  platform::ProcessOptions cmd;
  cmd.program = QV_TRY(helper_executable());
  cmd.args = {"--video-probe-worker", path.string()};
  std::string out = QV_TRY(run_probe_command(std::move(cmd)));
  auto value = parse_json_strict(out);
  if (!value) return fail(AppError::media("系统视频信息无效：" + value.error().text()));
  auto parsed = probe_meta_from_value(*value);
  if (!parsed) return fail(AppError::media("系统视频信息无效：" + parsed.error().text()));
  return make_probe_meta(ext, size, parsed->width, parsed->height, parsed->duration);
}

Result<ProbeMeta> probe_with_ffprobe(const fs::path& path, const std::string& ext, uint64_t size) {
  fs::path ffprobe = QV_TRY(resolve_media_tool(MediaTool::FFprobe));
  platform::ProcessOptions cmd;
  cmd.program = ffprobe;
  cmd.args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
              "stream=width,height:stream_side_data=rotation:format=duration", "-of", "json",
              // A local file, whatever its name looks like (no URL or protocol is opened).
              "file:" + path.string()};
  std::string out = QV_TRY(run_probe_command(std::move(cmd)));
  auto facts = parse_ffprobe_output(out);
  if (!facts) return fail(AppError::media("ffprobe 视频信息无效：" + facts.error().text()));
  if (!facts->has_stream) return fail(AppError::media("视频没有有效视频轨"));
  uint32_t w = facts->width, h = facts->height;
  // The reported sides are those before rotation, so a quarter turn exchanges them to give the
  // size as shown.
  if (facts->swap) std::swap(w, h);
  return make_probe_meta(ext, size, w, h, parse_decimal(facts->duration));
}

}  // namespace

std::string probe_meta_to_json(const ProbeMeta& meta) {
  nlohmann::ordered_json o;
  o["ext"] = meta.ext;
  o["width"] = meta.width;
  o["height"] = meta.height;
  o["size"] = meta.size;
  o["duration"] = meta.duration;
  // Cannot fail: the only text member is checked UTF-8 or empty.
  return qv::json::write_compact(o).value_or(std::string());
}

Result<ProbeMeta> probe_meta_from_json(std::string_view text) {
  auto v = parse_json_strict(text);
  if (!v) return fail(app_error_from_json(v.error().text()));
  auto m = probe_meta_from_value(*v);
  if (!m) return fail(app_error_from_json(m.error().text()));
  return m;
}

Result<ProbeMeta> make_probe_meta(std::string ext, uint64_t size, uint32_t width, uint32_t height,
                                  double duration) {
  // NaN and infinity fail the finite test, while zero and negative durations fail the comparison.
  if (width == 0 || height == 0 || !std::isfinite(duration) || !(duration > 0))
    return fail(AppError::media("视频没有有效尺寸或时长"));
  return ProbeMeta{std::move(ext), width, height, size, duration};
}

namespace {

bool is_lower_video_extension(std::string_view ext) {
  for (const char* v : {"mp4", "mov", "webm", "mkv", "avi", "m4v"})
    if (ext == v) return true;
  return false;
}

}  // namespace

bool is_video_extension(std::string_view ext) {
  return is_lower_video_extension(text::to_lower(ext));
}

// Compares `ext` as stored, so it expects lower case, which extension_of produces;
// is_video_extension is the variant that accepts any case.
bool ProbeMeta::is_video() const { return is_lower_video_extension(ext); }

Result<std::string> run_probe_command(platform::ProcessOptions command) {
  fs::path tmp = fs::temp_directory_path() / ("quorvelle-probe-" + ids::new_ulid() + ".json");
  // Creating the file exclusively makes the call fail if the name already exists, and mode 0600
  // keeps other users from reading the answer.
  QV_TRY(files::create_exclusive(files::real_file_env(), tmp, 0600));
  // Declared only after creation succeeded, so it never deletes a file that this call did not
  // make. The error code overload keeps the destructor from throwing.
  struct Remover {
    fs::path p;
    ~Remover() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remover{tmp};

  // These settings replace whatever modes the caller put in `command`.
  command.stdin_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::File;
  command.stdout_file = tmp;
  auto st = QV_TRY(run_media_helper(command, "视频信息读取超时"));
  if (!st.success()) return fail(AppError::media(fmt::format("视频信息读取失败（{}）", st.code)));

  std::ifstream in(tmp, std::ios::binary);
  if (!in) return fail(AppError::io_errno(errno ? errno : EIO));
  // One byte beyond the limit is requested so that an answer of exactly 65536 bytes passes while a
  // longer one is noticed without being read in full.
  std::string data(kMaxProbeAnswer + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A short answer ends the read with the end-of-file and fail bits set, which is the normal case,
  // so only the bad bit counts as an error.
  if (in.bad()) return fail(AppError::io_errno(EIO));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMaxProbeAnswer) return fail(AppError::media("视频信息响应过大"));
  return data;
}

Result<ProbeMeta> probe_media(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec) return fail(AppError::io(ec));
  // Asking for the size of a directory would be an error, so directories report 0.
  uint64_t size = fs::is_directory(status) ? 0 : fs::file_size(path, ec);
  if (ec) return fail(AppError::io(ec));
  std::string ext = extension_of(path);

  if (!is_video_extension(ext)) {
    // Built directly because make_probe_meta would refuse a duration of 0. Unreadable dimensions
    // are not an error either: the sides just stay 0.
    ProbeMeta m{ext, 0, 0, size, 0};
    if (auto dims = read_image_dimensions(path)) {
      m.width = dims->width;
      m.height = dims->height;
    }
    return m;
  }

  if (ext == "mp4" || ext == "mov" || ext == "m4v") {
    auto r = probe_mp4(path, ext, size);
    if (r) return r;
    spdlog::debug("mp4 probe failed for {}: {}; trying system metadata", path.string(),
                  format_app_error(r.error()));
  }
  // Other video extensions such as webm, mkv and avi start here, as do MP4-type files that the
  // built-in reader could not handle.
  auto r = probe_with_worker(path, ext, size);
  if (r) return r;
  spdlog::debug("system video probe failed for {}: {}; trying optional ffprobe", path.string(),
                format_app_error(r.error()));
  return probe_with_ffprobe(path, ext, size);
}

}  // namespace qv::media
