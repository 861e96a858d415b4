/*
 * Cuts a time range out of a video with FFmpeg in a work folder of its own, probes the resulting
 * clip, and then either replaces the source file or ingests the clip as a new asset. An overwrite
 * writes a record first, then the new thumbnail and a flushed backup beside the source, and then
 * changes the row and moves the clip inside one transaction. Which of clip and backup still exist,
 * together with the row's old text, tells how far an overwrite got. The recovery relies on exactly
 * that, so the order of the steps here and the branches there must be changed together.
 */
#include "core/video_tools/trim.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/assets/asset_delete.h"
#include "core/assets/ingest.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "media/probe.h"
#include "media/thumbnail.h"
#include "media/tools.h"
#include "media/video_thumbnail.h"
#include "platform/process.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::video_tools {
namespace fs = std::filesystem;

namespace {

constexpr char kRangeError[] = "入点和出点无效：需要 0 ≤ 入点 < 出点 ≤ 视频时长";
// Written into the work folder before an overwrite touches anything outside it, so that the next
// start can finish or undo a trim that never ended.
constexpr char kOverwriteRecord[] = "overwrite.json";
// The asset row's fields that the overwrite changes, as one text to compare.
constexpr char kRowFingerprint[] =
    "SELECT quote(size)||','||quote(width)||','||quote(height)||','||quote(duration)||','||"
    "quote(file_mtime)||','||quote(thumb_path) FROM assets WHERE id=?1 AND store_path=?2";

void trim_pause(std::string_view point) { detail::trim_pauses.at(point); }

// Tells whether the source changed while FFmpeg was reading it: one stamp is taken before the run,
// one just before the overwrite.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Follows symbolic links, unlike is_file. Seconds and nanoseconds are joined into one number, so 5
// s and 7 ns give 5'000'000'007 and two writes within the same second can still differ.
Result<Stamp> stamp_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Looks at the entry itself and not at a link's target, so a symbolic link does not count as a
// file. A missing or unreadable path gives false, since the error code keeps the call from
// throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A read-only descriptor is enough for fsync; `owned` closes it on every return.
Result<void> fsync_path(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(AppError::io_errno(errno));
  UniqueFd owned(fd);
  if (files::real_file_env().fsync(fd) != 0) return fail(AppError::io_errno(errno));
  return {};
}

// Moves `from` over `to`; across file systems through a copy beside `to`.
Result<void> move_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(AppError::io_errno(errno));
  // The copy lies in the target's own folder, so the second rename stays within one file system
  // and replaces `to` in a single step. The new ULID keeps the name from meeting an existing file.
  const fs::path tmp = to.parent_path() / ("." + to.filename().string() + "." + ids::new_ulid());
  auto copied = files::copy_file_no_replace(files::real_file_env(), from, tmp);
  if (!copied) return copied;
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    // Saved first because removing the temporary file may overwrite errno.
    const int err = errno;
    remove_quietly(tmp);
    return fail(AppError::io_errno(err));
  }
  remove_quietly(from);
  return {};
}

// Runs FFmpeg to its end or until `limit` has passed, polling every 40 ms. Success means only that
// the process exited with success; the caller still has to probe the clip.
Result<void> run_trim_ffmpeg(const fs::path& source, const fs::path& clip, const fs::path& log,
                             double start, double end, std::chrono::milliseconds limit) {
  auto ffmpeg = media::resolve_media_tool(media::MediaTool::FFmpeg);
  if (!ffmpeg) {
    return fail(AppError::media("裁剪视频需要本机 FFmpeg：" + ffmpeg.error().text()));
  }
  {
    // Creates or empties the log before the process starts, so a folder that cannot be written is
    // reported as an I/O error without a run.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::io_errno(errno));
    ::close(fd);
  }
  platform::ProcessOptions o;
  o.program = *ffmpeg;
  o.args = trim_ffmpeg_args(source, clip, start, end - start);
  o.stderr_mode = platform::Stdio::File;
  o.stderr_file = log;
  auto child = QV_TRY(platform::ChildProcess::spawn(o));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Goes into the timeout message: it stays "Ok(None)" when the deadline passed and holds the
  // error text when polling itself failed.
  std::string last_poll = "Ok(None)";
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto polled = child.try_wait();
    if (!polled) {
      last_poll = "Err(" + polled.error().io_error()->display() + ")";
      break;
    }
    if (*polled) {
      status = **polled;
      break;
    }
    // Checked after the poll, so a process that ended during the last sleep still counts as
    // finished and is not killed.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  if (!status) {
    // The child must be gone before this returns, because the caller then deletes the work folder
    // it writes into.
    child.kill_and_wait();
    return fail(AppError::media("视频裁剪超时或进程异常：" + last_poll));
  }
  if (!status->success()) {
    // An unreadable log only leaves the message without FFmpeg's own text. What is shown is made
    // valid UTF-8 first and then cut to 4000 scalar values, so no character is split.
    auto text = files::read_file_bytes(log, 64 * 1024);
    std::string shown =
        text ? std::string(text::truncate_scalars(text::to_valid_utf8_lossy(*text), 4000))
             : std::string();
    return fail(AppError::media("视频裁剪失败：" + shown));
  }
  return {};
}

// Matches the stored path exactly, so another spelling of the same file finds nothing and is
// answered with the request to add the video first.
Result<std::string> asset_id_for_store_path(db::Database& db, const std::string& path) {
  auto conn = db.lock();
  auto id = QV_TRY(conn.query_optional(
      "SELECT id FROM assets WHERE store_path=?1",
      [](const db::Statement& s) { return s.get_text(0); }, path));
  if (!id) return fail(AppError::other("请先将视频加入素材库或画板，再进行裁剪"));
  return std::move(*id);
}

Result<bool> select_exists(db::Database& db, const char* sql, std::string_view id) {
  auto conn = db.lock();
  return conn.query_value<bool>(sql, id);
}

// Changes the row and the file as one unit. The row statements run first, so a database error
// shows up while the source is still untouched, and a failed move returns before the commit. The
// perceptual hash and colours are cleared because they describe the old picture content.
Result<void> update_trimmed_asset(db::Database& db, const assets::Asset& asset,
                                  const media::ProbeMeta& clip_meta, const std::string& thumb,
                                  const fs::path& clip, const fs::path& source, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  const auto changed = QV_TRY(tx.execute(
      "UPDATE assets SET size=?1,width=?2,height=?3,duration=?4,thumb_path=?5,file_mtime=?6,"
      "phash=NULL,colors=NULL WHERE id=?7 AND store_path=?8",
      static_cast<std::int64_t>(clip_meta.size), static_cast<std::int64_t>(clip_meta.width),
      static_cast<std::int64_t>(clip_meta.height), clip_meta.duration, thumb, now, asset.id,
      source.string()));
  // The condition includes the store path, so a row that was deleted or moved during the encoding
  // matches nothing and the file is left alone.
  if (changed != 1) return fail(AppError::other("原视频已被删除或移动，未覆盖"));
  QV_TRY(tx.execute("DELETE FROM asset_colors WHERE asset_id=?1", asset.id));
  // Last step before the commit. From here on the clip is missing from the work folder, which
  // overwrite_source and recover_overwrite read as "the source has been replaced".
  QV_TRY(move_replacing(clip, source));
  trim_pause("clip-moved");
  return tx.commit();
}

// An error means the read failed; an empty optional means no row has this id at this path. quote()
// turns a null column into the text NULL, where joining the bare column would make the whole
// result null.
Result<std::optional<std::string>> row_fingerprint(db::Database& db, const std::string& id,
                                                   const std::string& store_path) {
  auto conn = db.lock();
  return conn.query_optional(
      kRowFingerprint, [](const db::Statement& s) { return s.get_text(0); }, id, store_path);
}

// Puts the clip in the source's place and returns the updated asset. Up to update_trimmed_asset
// only extra files are created, so a failure before it leaves the source and its row as they were.
Result<assets::Asset> overwrite_source(const TrimContext& ctx, const assets::Asset& asset,
                                       const fs::path& source, const media::ProbeMeta& source_meta,
                                       const Stamp& before, const fs::path& clip,
                                       const std::string& ulid) {
  const Stamp now_stamp = QV_TRY(stamp_of(source));
  // The size is compared with the probe and the time with the stamp taken before FFmpeg ran. A
  // difference in either means the clip may not come from the file that is about to be replaced.
  if (now_stamp.size != source_meta.size || now_stamp.mtime_ns != before.mtime_ns) {
    return fail(AppError::other("裁剪期间原视频已变化，请重新打开后再保存"));
  }
  const auto clip_meta = QV_TRY(media::probe_media(clip));
  const fs::path thumb = media::thumbnail_path_for_id(ctx.paths->thumbnails_dir, asset.id);
  // The clip's thumbnail waits beside the asset's own until the commit, so a failure never leaves
  // the old video with the new picture.
  const fs::path thumb_tmp = thumb.parent_path() / (asset.id + "." + ulid + ".trim.jpg");
  // For asset A, ULID U and extension mp4 the name is ".A-U.trim-backup.mp4". The recovery checks
  // this ending and that the folder is the source's, so both places must agree; the shared folder
  // also lets a plain rename put the file back.
  const fs::path backup =
      source.parent_path() / ("." + asset.id + "-" + ulid + ".trim-backup." + source_meta.ext);
  // Read before anything changes: the recovery compares the row with this text to learn whether
  // the commit happened.
  const auto row_before = QV_TRY(row_fingerprint(*ctx.db, asset.id, source.string()));
  if (!row_before) return fail(AppError::other("原视频已被删除或移动，未覆盖"));
  const nlohmann::json record = {
      {"assetId", asset.id},         {"source", source.string()},
      {"clip", clip.string()},       {"backup", backup.string()},
      {"thumbnail", thumb.string()}, {"thumbnailTmp", thumb_tmp.string()},
      {"rowBefore", *row_before}};
  // A text that is not UTF-8 is written with replacement characters, which the recovery takes as
  // a record it must leave alone.
  QV_TRY(files::atomic_write_file(
      files::real_file_env(), clip.parent_path() / kOverwriteRecord,
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  trim_pause("recorded");
  QV_TRY(media::make_thumbnail(files::real_file_env(), clip, thumb_tmp));
  trim_pause("thumbnail-made");
  // The backup is flushed to disk before the source may be replaced, otherwise a power loss could
  // leave neither file whole. The lambda gathers both errors so that one branch below cleans up.
  auto backed_up = [&]() -> Result<void> {
    QV_TRY(files::copy_file_no_replace(files::real_file_env(), source, backup));
    return fsync_path(backup);
  }();
  trim_pause("backup-flushed");
  if (!backed_up) {
    remove_quietly(thumb_tmp);
    remove_quietly(backup);
    return fail(backed_up.error());
  }
  auto committed = update_trimmed_asset(*ctx.db, asset, clip_meta, thumb.string(), clip, source,
                                        ctx.db->clock().unix_seconds());
  if (!committed) {
    // Removed before the backup is moved back. With both clip and backup gone the recovery assumes
    // a commit and would install this thumbnail if it were still there.
    remove_quietly(thumb_tmp);
    // A missing clip means the move was done and only the commit failed, so the backup is renamed
    // over the source. If that fails too, the backup is kept and the message names its path along
    // with both errors. A clip still present means the source was never touched and the backup is
    // superfluous.
    if (!is_file(clip)) {
      if (::rename(backup.c_str(), source.c_str()) != 0) {
        const AppError move_error = AppError::io_errno(errno);
        return fail(AppError::other(
            fmt::format("保存失败，原文件备份保留在 {}；恢复失败：{}；原错误：{}", backup.string(),
                        format_app_error(move_error), format_app_error(committed.error()))));
      }
      return fail(committed.error());
    }
    remove_quietly(backup);
    return fail(committed.error());
  }
  trim_pause("committed");
  // Must come after the commit, since the recovery takes a missing clip together with a missing
  // backup as proof of one.
  remove_quietly(backup);
  trim_pause("backup-removed");
  if (::rename(thumb_tmp.c_str(), thumb.c_str()) != 0) remove_quietly(thumb_tmp);
  auto updated = QV_TRY(assets::get_asset(*ctx.db, asset.id));
  if (!updated) return fail(AppError::not_found(asset.id));
  return std::move(*updated);
}

// Ingests the clip as an asset of its own, then renames it and links it to the project if one was
// given. The source's file and row are not changed.
Result<assets::Asset> save_as_new(const TrimContext& ctx, const assets::Asset& source_asset,
                                  const fs::path& clip, const std::optional<std::string>& project) {
  auto target =
      QV_TRY(projects::resolve_target_project(*ctx.paths, ctx.data_folder, *ctx.db, project));
  auto created = QV_TRY(assets::ingest_generated_file(target, ctx.data_folder, *ctx.db, clip,
                                                      std::nullopt, "video-trim", false));
  auto finished = [&]() -> Result<void> {
    {
      // The inner block releases the connection before link_assets_to_project, which is given the
      // database itself.
      auto conn = ctx.db->lock();
      QV_TRY(conn.execute("UPDATE assets SET name=?1, origin_path=NULL WHERE id=?2",
                          source_asset.name + "-裁剪", created.id));
    }
    if (project) QV_TRY(projects::link_assets_to_project(*ctx.db, *project, {created.id}));
    return {};
  }();
  // Without its name or its project link the new asset would be a half-finished entry, so it is
  // deleted again. The first error is returned whatever the deletion does.
  if (!finished) {
    (void)assets::delete_asset_blocking(*ctx.paths, ctx.data_folder, *ctx.db, created.id);
    return fail(finished.error());
  }
  // Read again because `created` still has the name from before the update.
  auto fresh = QV_TRY(assets::get_asset(*ctx.db, created.id));
  if (!fresh) return fail(AppError::not_found(created.id));
  return std::move(*fresh);
}

}  // namespace

Result<void> check_trim_range(double start, double end, double duration) {
  // The comparisons are only meaningful for finite values, hence the isfinite tests first. The
  // 0.001 s allows for rounding in the caller: with a duration of 10, an end of 10.0005 passes and
  // 10.002 does not.
  if (std::isfinite(start) && std::isfinite(end) && std::isfinite(duration) && duration > 0 &&
      end <= duration + 0.001 && start < end && start >= 0) {
    return {};
  }
  return fail(AppError::media(kRangeError));
}

std::vector<std::string> trim_ffmpeg_args(const fs::path& source, const fs::path& clip,
                                          double start, double length) {
  std::string ext = clip.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // "-ss" stands after "-i", so FFmpeg decodes from the beginning and drops frames up to the
  // start, which is exact but slower for late starts. "-t" is a length and not an end time. The
  // question mark in "0:a:0?" lets a video without sound pass.
  std::vector<std::string> args = {"-nostdin",
                                   "-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-i",
                                   source.string(),
                                   "-ss",
                                   fmt::format("{:.6f}", start),
                                   "-t",
                                   fmt::format("{:.6f}", length),
                                   "-map",
                                   "0:v:0",
                                   "-map",
                                   "0:a:0?",
                                   "-sn",
                                   "-dn"};
  if (ext == "webm") {
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-crf", "24", "-b:v", "0", "-c:a", "libopus"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a", "aac",
                             "-b:a", "192k"});
  }
  // yuv420p halves the colour planes in both directions and so needs even sides; a 641x359 picture
  // is padded to 642x360, an even one stays as it is.
  args.insert(args.end(), {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p"});
  if (ext == "mp4" || ext == "mov" || ext == "m4v") {
    args.insert(args.end(), {"-movflags", "+faststart"});
  }
  args.push_back(clip.string());
  return args;
}

// All refusals that need no encoding come first, so that a bad request costs no FFmpeg run. After
// them everything happens inside one work folder, which is removed whatever the result.
Result<assets::Asset> trim_video_file(const TrimContext& ctx, const TrimRequest& request) {
  db::Database& db = *ctx.db;
  const std::string asset_id = QV_TRY(asset_id_for_store_path(db, request.source_path));
  auto asset = QV_TRY(assets::get_asset(db, asset_id));
  if (!asset) return fail(AppError::not_found(asset_id));
  const fs::path source = request.source_path;
  const auto meta = QV_TRY(media::probe_media(source));
  if (!meta.is_video()) return fail(AppError::media("只能裁剪视频素材"));
  // Measured against the duration just probed from the file, not the one stored in the row.
  QV_TRY(check_trim_range(request.start, request.end, meta.duration));
  if (request.overwrite) {
    const bool external = QV_TRY(select_exists(
        db, "SELECT EXISTS(SELECT 1 FROM external_assets WHERE asset_id=?1)", asset->id));
    // Both conditions are needed: the asset must not be registered as external, and its path must
    // lie where the library manages files.
    if (external || !assets::is_library_managed_path(*ctx.paths, ctx.data_folder, source)) {
      return fail(AppError::other("外部引用视频不能覆盖原文件，请选择另存为新视频"));
    }
  }
  if (request.project_id) {
    const bool exists = QV_TRY(select_exists(
        db, "SELECT EXISTS(SELECT 1 FROM projects WHERE id=?1)", *request.project_id));
    if (!exists) return fail(AppError::not_found("project " + *request.project_id));
  }
  // Must precede FFmpeg, or a change made during the encoding would go unnoticed.
  const Stamp before = QV_TRY(stamp_of(source));
  const std::string ulid = ids::new_ulid();
  const fs::path work = ctx.paths->root / ".video-trim" / ulid;
  QV_TRY(files::create_folders(files::real_file_env(), work));
  // A lambda, so that every early return inside it still reaches the removal of the work folder
  // below.
  auto result = [&]() -> Result<assets::Asset> {
    // An overwrite keeps the source's extension because the clip takes over its path; a new asset
    // is written as mp4.
    const fs::path clip = work / ("clip." + (request.overwrite ? meta.ext : std::string("mp4")));
    // Takes back the tolerance of the range check: an end of 10.0005 in a 10 s video is cut at 10.
    const double out_point = std::min(request.end, meta.duration);
    QV_TRY(run_trim_ffmpeg(source, clip, work / "ffmpeg.log", request.start, out_point,
                           ctx.ffmpeg_limit));
    auto clip_meta = media::probe_media(clip);
    // Writing the duration test as a negated "greater than" also refuses NaN. Cuts fall on frames,
    // so 0.25 s of difference is accepted: for a range from 2 to 5, a clip of 3.2 s passes and one
    // of 3.3 s fails.
    if (!clip_meta || clip_meta->width == 0 || clip_meta->height == 0 ||
        !(clip_meta->duration > 0) ||
        std::abs(clip_meta->duration - (request.end - request.start)) > 0.25) {
      return fail(AppError::media("裁剪结果校验失败，原视频未修改"));
    }
    if (request.overwrite) return overwrite_source(ctx, *asset, source, meta, before, clip, ulid);
    return save_as_new(ctx, *asset, clip, request.project_id);
  }();
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return result;
}

namespace {

// One work folder left by a trim that never ended: an overwrite whose clip was moved over the
// source is kept when its row change was committed and undone from the backup when it was not;
// an overwrite that never replaced the source only loses its backup and new thumbnail.
void recover_overwrite(db::Database& db, const fs::path& work) {
  // A trim that never reached its record, or one saving a new asset, has none and has nothing to
  // settle here.
  auto text = files::read_file_bytes(work / kOverwriteRecord, 64 * 1024);
  if (!text || text->find("\xEF\xBF\xBD") != std::string::npos) return;
  auto record = ::qv::json::parse_json(*text);
  if (!record || !record->is_object()) return;
  // A missing member and one that is not a string both read as empty, so the single test below
  // covers both.
  auto field = [&](const char* key) -> std::string {
    auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const fs::path source = field("source"), clip = field("clip"), backup = field("backup");
  const fs::path thumb = field("thumbnail"), thumb_tmp = field("thumbnailTmp");
  if (source.empty() || clip.empty() || backup.empty() || thumb.empty() || thumb_tmp.empty()) {
    return;
  }
  // Paths of the record must be the ones this trim made.
  if (clip.parent_path() != work ||
      !backup.filename().string().ends_with(std::string(".trim-backup") +
                                            backup.extension().string()) ||
      backup.parent_path() != source.parent_path()) {
    return;
  }
  // A clip still in the work folder is read as a source that was never replaced.
  if (is_file(clip)) {
    remove_quietly(backup);
    remove_quietly(thumb_tmp);
    return;
  }
  if (!is_file(backup)) {
    // The backup goes only after the commit.
    if (is_file(thumb_tmp) && ::rename(thumb_tmp.c_str(), thumb.c_str()) != 0) {
      remove_quietly(thumb_tmp);
    }
    return;
  }
  auto row = row_fingerprint(db, field("assetId"), source.string());
  if (!row) return;   // tried again at the next start
  if (!*row) return;  // the asset's row is gone or moved: the backup stays for the user
  // An unchanged row means the transaction was lost. If the record starts with size 9000 and the
  // row still says 9000, the original comes back; if the row now says 3000, the commit was made
  // and the new file stays.
  if (**row == field("rowBefore")) {
    // On failure the backup remains, and the caller sees that and keeps the work folder.
    if (::rename(backup.c_str(), source.c_str()) != 0) return;
    remove_quietly(thumb_tmp);
    return;
  }
  remove_quietly(backup);
  if (is_file(thumb_tmp) && ::rename(thumb_tmp.c_str(), thumb.c_str()) != 0) {
    remove_quietly(thumb_tmp);
  }
}

}  // namespace

void recover_interrupted_trims(const assets::LibraryPaths& paths, db::Database& db) {
  const fs::path folder = paths.root / ".video-trim";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Collected first, so that no folder is deleted while the iterator is still walking their
  // parent.
  std::vector<fs::path> works;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec)) works.push_back(it->path());
  }
  for (const auto& work : works) {
    recover_overwrite(db, work);
    // A work folder whose backup could not be put back stays for the next start.
    auto text = files::read_file_bytes(work / kOverwriteRecord, 64 * 1024);
    bool keep = false;
    if (text) {
      auto record = ::qv::json::parse_json(*text);
      if (record && record->is_object() && record->contains("backup") &&
          (*record)["backup"].is_string() && record->contains("clip") &&
          (*record)["clip"].is_string()) {
        // A backup without a clip is the one unsettled state: the row could not be read, was gone,
        // or the rename failed. After a successful restore the backup has been renamed away, so
        // the folder goes.
        keep = is_file((*record)["backup"].get<std::string>()) &&
               !is_file((*record)["clip"].get<std::string>());
      }
    }
    if (!keep) fs::remove_all(work, ec);
  }
}

namespace detail {
// constinit guarantees initialization at compile time, so other static initializers can use it in
// any order.
constinit support::PausePoints trim_pauses;
}  // namespace detail

}  // namespace qv::core::video_tools
