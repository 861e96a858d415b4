#include "core/assets/ingest.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/assets/asset_colors.h"
#include "core/assets/asset_source.h"
#include "core/assets/near_duplicates.h"
#include "core/assets/sample_assets.h"
#include "core/file_workspace/state.h"
#include "media/colors.h"
#include "media/image.h"
#include "media/phash.h"
#include "media/probe.h"
#include "media/stored_preview.h"
#include "media/thumbnail.h"
#include "platform/allocator.h"
#include "support/byte_budget.h"
#include "support/file_env.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/paths_text.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::assets {

using file_workspace::FileWorkspaceState;

namespace {

namespace fs = std::filesystem;

auto lg() { return log::logger("core::library::ingest"); }

constexpr std::size_t kCompareChunk = 65536;

std::string name_from_stem(const fs::path& p, const char* fallback) {
  std::string stem = p.stem().native();
  if (stem.empty() || !text::is_valid_utf8(stem)) return fallback;
  return stem;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

enum class Compare { Same, Different };

// Compares the incoming file with one stored file of the same recorded size. Failing to read
// the incoming file is the ingest's error; trouble with the stored file only rules it out.
Result<Compare> compare_with_stored(const fs::path& incoming, const std::string& stored_path,
                                    std::uint64_t size, std::vector<char>& a,
                                    std::vector<char>& b) {
  UniqueFd stored(::open(stored_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!stored.valid()) return Compare::Different;
  struct stat st {};
  if (::fstat(stored.get(), &st) != 0) return fail(AppError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) != size) return Compare::Different;
  UniqueFd in(::open(incoming.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(AppError::io_errno(errno));
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kCompareChunk));
    if (QV_TRY(files::read_up_to(in.get(), a.data(), want)) != want) {
      return fail(AppError::io(IoError::custom("failed to fill whole buffer")));
    }
    const auto got_stored = files::read_up_to(stored.get(), b.data(), want);
    if (!got_stored || *got_stored != want) return Compare::Different;
    if (std::memcmp(a.data(), b.data(), want) != 0) return Compare::Different;
    left -= want;
  }
  return Compare::Same;
}

// The stored asset whose file holds exactly the incoming bytes. Files referenced in place are
// never candidates, and only files of the same recorded size are opened.
Result<std::optional<Asset>> find_identical_asset(db::Database& db, const fs::path& incoming,
                                                  std::uint64_t size) {
  std::vector<std::pair<std::string, std::string>> candidates;
  {
    auto conn = db.lock();
    candidates = QV_TRY(conn.query_all(
        "SELECT id, store_path FROM assets WHERE size=?1 AND store_path IS NOT NULL AND id NOT "
        "IN (SELECT asset_id FROM external_assets)",
        [](const db::Statement& s) {
          return std::pair{s.get_text(0), s.get_text(1)};
        },
        static_cast<std::int64_t>(size)));
  }
  if (candidates.empty()) return std::nullopt;
  std::vector<char> a(kCompareChunk), b(kCompareChunk);
  for (const auto& [id, stored_path] : candidates) {
    if (QV_TRY(compare_with_stored(incoming, stored_path, size, a, b)) != Compare::Same) continue;
    // A row deleted meanwhile ends the search: the file is new again.
    return get_asset(db, id);
  }
  return std::nullopt;
}

// The incoming file's modification time, or `fallback` when it cannot be read or lies before
// the epoch.
std::int64_t file_mtime_or(const fs::path& path, std::int64_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return fallback;
  return st.st_mtim.tv_sec;
}

// The folder of new_store_path.
Result<fs::path> new_store_folder(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                  const Clock& clock) {
  if (paths.store_dir) return *paths.store_dir;
  if (data_folder) {
    const fs::path root = QV_TRY(file_workspace::require_file_root(*data_folder));
    return root / kInboxFolderName;
  }
  const std::time_t now = clock.unix_seconds();
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return paths.images_dir / fmt::format("{:04d}", utc.tm_year + 1900) /
         fmt::format("{:02d}", utc.tm_mon + 1);
}

// Copies the file into the store under its new name; the copy is whole or absent.
Result<fs::path> copy_into_store(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                 db::Database& db, const fs::path& source, const std::string& id,
                                 const std::string& ext) {
  fs::path dest = QV_TRY(new_store_path(paths, data_folder, db.clock(), id, ext));
  QV_TRY(files::create_folders(db.file_env(), dest.parent_path()));
  QV_TRY(files::copy_file_no_replace(db.file_env(), source, dest));
  return dest;
}

// A thumbnail that could not be made is only logged: an asset without one is still an asset.
// `incoming` is the path text of the file that was ingested.
void log_thumbnail_failure(const media::StoredThumbnail& made, const media::ProbeMeta& meta,
                           std::string_view incoming) {
  if (made.error) {
    lg()->warn("{} failed for {}: {}", meta.is_video() ? "video thumb" : "thumb", incoming,
               format_app_error(*made.error));
  }
}

// Where a new asset's thumbnail lives, its failure logged.
fs::path logged_thumbnail(media::StoredThumbnail made, const media::ProbeMeta& meta,
                          const fs::path& incoming) {
  log_thumbnail_failure(made, meta, text::path_text(incoming));
  return std::move(made.path);
}

std::optional<std::string> colors_json_of(const media::Picture& picture) {
  return media::colors_to_json(media::dominant_colors(picture));
}

}  // namespace

Result<fs::path> new_store_path(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                const Clock& clock, std::string_view asset_id,
                                std::string_view ext) {
  const fs::path folder = QV_TRY(new_store_folder(paths, data_folder, clock));
  return folder / fmt::format("{}.{}", asset_id, ext);
}

namespace {

// The fields every new row takes from the measured file and its stored copy; the row is named
// after the incoming file, or `unnamed` when its stem cannot be a name.
Asset new_asset_row(const std::string& id, const char* unnamed, const media::ProbeMeta& meta,
                    const fs::path& origin, const fs::path& stored, const fs::path& thumb,
                    std::int64_t now) {
  Asset asset;
  asset.id = id;
  asset.name = name_from_stem(origin, unnamed);
  asset.ext = meta.ext;
  asset.origin_path = text::path_text(origin);
  asset.store_path = text::path_text(stored);
  if (file_exists(thumb)) asset.thumb_path = text::path_text(thumb);
  asset.size = static_cast<std::int64_t>(meta.size);
  asset.width = meta.width;
  asset.height = meta.height;
  asset.duration = meta.duration;
  asset.rating = 0;
  asset.created_at = now;
  asset.reference_count = 0;
  asset.library_hidden = false;
  return asset;
}

}  // namespace

namespace {

// What ingest learns of one file before it needs the database's write side: run off any lock,
// on as many threads as there are files in flight.
struct Prepared {
  media::ProbeMeta meta;
  // A stored asset already holding these bytes, found before any pixel was decoded.
  std::optional<Asset> known;
  // For a decoded picture: its thumbnail (or why it could not be made), hash and colours.
  bool decoded = false;
  Result<std::string> thumbnail = std::string();
  std::optional<std::string> phash;
  std::optional<std::string> colors;
};

bool decodes_at_ingest(const std::string& ext) {
  return !media::is_video_extension(ext) && ext != "svg" && ext != "psd";
}

// Pictures that ingest decoded once get a hash then; a stored copy with one is known to decode,
// so the same bytes need no decode to be settled. Anything else takes the full road.
bool settles_without_decode(const Asset& known, const std::string& ext) {
  return !decodes_at_ingest(ext) || known.phash.has_value();
}

// prepare_file once the file's header has been read.
Result<Prepared> prepare_probed(db::Database& db, const fs::path& path, media::ProbeMeta meta,
                                bool match_similar, ByteBudget* pixels) {
  Prepared p;
  p.meta = std::move(meta);
  if (!match_similar) {
    if (auto existing = QV_TRY(find_identical_asset(db, path, p.meta.size))) {
      if (settles_without_decode(*existing, p.meta.ext)) {
        p.known = std::move(*existing);
        return p;
      }
    }
  }
  if (!decodes_at_ingest(p.meta.ext)) return p;

  // The one decode, at the size the thumbnail needs: thumbnail, hash and colours all come from
  // it, and the picture is dropped before the file is settled.
  media::DecodeReserve reserve;
  if (pixels) reserve = [pixels](std::uint64_t bytes) { return pixels->take(bytes); };
  auto decoded = media::decode_thumbnail_source(path, reserve);
  if (!decoded) {
    if (decoded.error().kind() != AppError::Kind::Media) return fail(decoded.error());
    return fail(
        AppError::media("无法解码图片 " + text::path_text(path) + ": " + decoded.error().text()));
  }
  p.decoded = true;
  if (p.meta.width != 0 && p.meta.height != 0) p.thumbnail = media::encode_thumbnail(*decoded);
  p.phash = media::perceptual_hash(decoded->picture);
  if (p.meta.width != 0) p.colors = colors_json_of(decoded->picture);
  return p;
}

Result<Prepared> prepare_file(db::Database& db, const fs::path& path, bool match_similar,
                              ByteBudget* pixels) {
  media::ProbeMeta meta = QV_TRY(media::probe_media(path));
  return prepare_probed(db, path, std::move(meta), match_similar, pixels);
}

// What a decode of the file costs, from its header: its pixels, or nothing for what is not
// decoded here.
std::uint64_t decode_cost(const media::ProbeMeta& meta) {
  if (!decodes_at_ingest(meta.ext)) return 0;
  return std::uint64_t{meta.width} * meta.height;
}

// The thumbnail of a new asset: the prepared bytes written under its id, or, for what was not
// decoded, made from the stored copy. Failures are logged; an asset without one is still one.
fs::path place_thumbnail(files::FileEnv& env, const LibraryPaths& paths, const std::string& id,
                         const Prepared& p, const fs::path& stored, const fs::path& incoming) {
  const fs::path thumb = media::thumbnail_path_for_id(paths.thumbnails_dir, id);
  if (!p.decoded) {
    return logged_thumbnail(media::make_stored_thumbnail(env, p.meta, stored, thumb, nullptr),
                            p.meta, incoming);
  }
  if (p.meta.width == 0 || p.meta.height == 0) return thumb;
  media::StoredThumbnail made{thumb, std::nullopt};
  if (!p.thumbnail) {
    made.error = p.thumbnail.error();
  } else if (auto written = media::write_thumbnail(env, *p.thumbnail, thumb); !written) {
    made.error = std::move(written).error();
  }
  return logged_thumbnail(std::move(made), p.meta, incoming);
}

Result<Asset> settle_file(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                          db::Database& db, const fs::path& path, Prepared p, bool match_similar) {
  if (p.known) {
    QV_TRY(reset_sample_asset(db, path, *p.known));
    return std::move(*p.known);
  }
  // The duplicate test and the row that follows it are one step, so two imports of the same
  // bytes at once make one asset.
  std::lock_guard settling(db.library_locks().settle);
  // Asked again under the lock: an earlier file of the same import, or another import, may have
  // brought the same bytes in since the file was prepared.
  if (!match_similar) {
    if (auto existing = QV_TRY(find_identical_asset(db, path, p.meta.size))) {
      QV_TRY(reset_sample_asset(db, path, *existing));
      return std::move(*existing);
    }
  }

  const std::string id = ids::new_ulid(db.clock());
  const fs::path stored = QV_TRY(copy_into_store(paths, data_folder, db, path, id, p.meta.ext));
  const fs::path thumb = place_thumbnail(db.file_env(), paths, id, p, stored, path);

  // Without a decode of the incoming file (SVG, PSD, video), the stored copy may still be a
  // picture the decoder reads; one attempt serves both hash and colours.
  if (!p.decoded) {
    if (auto fallback = media::decode_image_file(stored)) {
      p.phash = media::perceptual_hash(*fallback);
      if (p.meta.width != 0) p.colors = colors_json_of(*fallback);
    }
  }

  if (match_similar && p.phash) {
    if (auto similar = QV_TRY(find_similar_asset(db, *p.phash))) {
      remove_quietly(stored);
      remove_quietly(thumb);
      QV_TRY(reset_sample_asset(db, path, *similar));
      return std::move(*similar);
    }
  }

  const std::int64_t now = db.clock().unix_seconds();
  Asset asset = new_asset_row(id, "untitled", p.meta, path, stored, thumb, now);
  asset.phash = std::move(p.phash);
  asset.colors = std::move(p.colors);
  asset.source = "imported";
  asset.file_mtime = file_mtime_or(path, now);
  QV_TRY(insert_asset(db, asset));

  link_asset_colors(db, asset.id, asset.colors);
  QV_TRY(reset_sample_asset(db, path, asset));
  return asset;
}

}  // namespace

Result<Asset> ingest_file(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                          db::Database& db, const fs::path& path, bool match_similar) {
  Prepared prepared = QV_TRY(prepare_file(db, path, match_similar, &db.library_locks().pixels));
  return settle_file(paths, data_folder, db, path, std::move(prepared), match_similar);
}

std::vector<Result<Asset>> ingest_files(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                        db::Database& db, const std::vector<fs::path>& files,
                                        const IngestOptions& options) {
  const std::size_t n = files.size();
  // Each file is first probed (its header read, in list order), then prepared; a worker prepares
  // the costliest probed file of the window ahead of the writes first, so that the largest
  // picture of an import does not decode alone at its end.
  struct Slot {
    std::optional<media::ProbeMeta> meta;  // probed and not yet taken by a worker
    std::uint64_t cost = 0;
    std::optional<Result<Prepared>> prepared;
  };
  std::vector<Slot> slots(n);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next_probe = 0;  // the next file to probe
  std::size_t taken = 0;       // files whose preparation a worker took (or whose probe failed)
  std::size_t settled = 0;     // files settled so far, in order
  std::optional<ByteBudget> own_pixels;
  if (options.pixel_budget != 0) own_pixels.emplace(options.pixel_budget);
  ByteBudget& pixels = own_pixels ? *own_pixels : db.library_locks().pixels;
  const std::size_t workers = std::min<std::size_t>(
      n,
      options.workers != 0 ? options.workers : std::max(1u, std::thread::hardware_concurrency()));
  // Prepared files wait for their turn holding only their thumbnail bytes; the window keeps even
  // that bounded on long lists, and is wide enough for the costliest files to start early.
  const std::size_t window = std::max<std::size_t>(8 * workers, 64);

  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (;;) {
        std::size_t i = n;
        bool probe = false;
        std::optional<media::ProbeMeta> meta;
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] {
            if (taken >= n) return true;
            const std::size_t end = std::min(n, settled + window);
            if (next_probe < end) {
              i = next_probe++;
              probe = true;
              return true;
            }
            for (std::size_t k = settled; k < next_probe; ++k) {
              const Slot& s = slots[k];
              if (s.meta && (i == n || s.cost > slots[i].cost)) i = k;
            }
            return i != n;
          });
          if (i == n) return;
          if (!probe) {
            meta = std::exchange(slots[i].meta, std::nullopt);
            ++taken;
          }
        }
        if (probe) {
          auto probed = media::probe_media(files[i]);
          {
            std::lock_guard lock(mutex);
            if (probed) {
              slots[i].cost = decode_cost(*probed);
              slots[i].meta = std::move(*probed);
            } else {
              slots[i].prepared = fail(probed.error());
              ++taken;
            }
          }
          changed.notify_all();
          continue;
        }
        auto prepared = prepare_probed(db, files[i], std::move(*meta), false, &pixels);
        {
          std::lock_guard lock(mutex);
          slots[i].prepared = std::move(prepared);
        }
        changed.notify_all();
      }
    });
  }

  std::vector<Result<Asset>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Result<Prepared> prepared = [&] {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slots[i].prepared.has_value(); });
      Result<Prepared> ready = std::move(*slots[i].prepared);
      slots[i].prepared.reset();
      return ready;
    }();
    if (prepared) {
      out.push_back(settle_file(paths, data_folder, db, files[i], std::move(*prepared), false));
    } else {
      out.push_back(fail(prepared.error()));
    }
    {
      std::lock_guard lock(mutex);
      settled = i + 1;
    }
    changed.notify_all();
  }
  pool.clear();
  if (workers > 1) platform::hand_back_free_memory();
  return out;
}

Result<Asset> ingest_file_with_source(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                      db::Database& db, const fs::path& path,
                                      std::string_view source_url, std::string_view source) {
  Asset asset = QV_TRY(ingest_file(paths, data_folder, db, path, !source_url.empty()));
  QV_TRY(record_asset_source(db, asset, path, source_url, source));
  return asset;
}

namespace {

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// Folders already in `listed` are neither listed nor entered.
std::vector<fs::path> walk_import_files(const fs::path& folder, std::set<FolderId> listed) {
  static constexpr std::array<std::string_view, 8> kPictureExtensions = {
      "jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp"};
  std::vector<fs::path> found;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Folder links may loop back; each folder is listed once.
    if (!listed.emplace(st.st_dev, st.st_ino).second) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      std::error_code sec;
      const fs::file_status status = it->status(sec);  // links followed
      if (sec) continue;
      if (fs::is_directory(status)) {
        stack.push_back(entry);
        continue;
      }
      if (!fs::is_regular_file(status)) continue;
      std::string ext = entry.extension().native();
      if (ext.size() < 2 || !text::is_valid_utf8(ext)) continue;
      ext = text::to_lower(std::string_view(ext).substr(1));
      if (std::find(kPictureExtensions.begin(), kPictureExtensions.end(), ext) !=
          kPictureExtensions.end()) {
        found.push_back(entry);
      }
    }
  }
  return found;
}

}  // namespace

std::vector<fs::path> collect_import_files(const fs::path& folder) {
  return walk_import_files(folder, {});
}

std::vector<fs::path> collect_library_import_files(const LibraryPaths& paths,
                                                   const fs::path& folder) {
  std::set<FolderId> own;
  for (const fs::path& dir : {paths.images_dir, paths.thumbnails_dir}) {
    if (auto id = folder_id(dir)) own.insert(*id);
  }
  // A folder inside one of them (or one of them itself) gives nothing.
  std::error_code ec;
  const fs::path start = fs::canonical(folder, ec);
  if (ec) return {};
  for (fs::path p = start;; p = p.parent_path()) {
    if (auto id = folder_id(p); id && own.contains(*id)) return {};
    if (p == p.parent_path()) break;
  }
  return walk_import_files(folder, std::move(own));
}

std::vector<Asset> ingest_paths(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                db::Database& db, const fs::path& folder) {
  const std::vector<fs::path> files = collect_library_import_files(paths, folder);
  auto results = ingest_files(paths, data_folder, db, files);
  std::vector<Asset> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (results[i]) {
      out.push_back(std::move(*results[i]));
    } else {
      lg()->warn("ingest failed for {}: {}", text::path_text(files[i]),
                 format_app_error(results[i].error()));
    }
  }
  return out;
}

Result<Asset> ingest_generated_file(const LibraryPaths& paths, FileWorkspaceState* data_folder,
                                    db::Database& db, const fs::path& path,
                                    const std::optional<std::string>& generation_session_id,
                                    std::string_view source, bool library_hidden) {
  const std::string id = ids::new_ulid(db.clock());
  const fs::path folder = QV_TRY(new_store_folder(paths, data_folder, db.clock()));
  media::StoredFile stored = QV_TRY(media::store_file(
      db.file_env(), path, folder, id, media::thumbnail_path_for_id(paths.thumbnails_dir, id)));
  const std::int64_t now = db.clock().unix_seconds();
  Asset asset = new_asset_row(id, "generated", stored.meta, path, stored.path,
                              stored.preview.thumbnail.path, now);
  log_thumbnail_failure(stored.preview.thumbnail, stored.meta, *asset.origin_path);
  asset.colors = std::move(stored.preview.colors);
  asset.source = std::string(source);
  asset.generation_session_id = generation_session_id;
  asset.file_mtime = now;
  asset.library_hidden = library_hidden;
  QV_TRY(insert_asset(db, asset));
  link_asset_colors(db, asset.id, asset.colors);
  return asset;
}

}  // namespace qv::core::assets
