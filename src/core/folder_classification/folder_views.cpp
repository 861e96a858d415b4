/*
 * Answers two questions for the panel: which images of a classified folder carry a label, and
 * which preview shows the picture a label came from. A call opens the folder's record afresh and
 * shares no state with other calls. The record only proposes files; the disk then decides whether
 * a file is still there, inside the folder and, for a label's source, unchanged in content. A file
 * that fails a test is left out or gives an empty result, while an unreadable record or an unknown
 * label is an error text. The library variant takes the same steps through the database and the
 * asset's thumbnail.
 */
#include "core/folder_classification/folder_views.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "core/assets/asset.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_record.h"
#include "core/labels/labels.h"
#include "media/thumbnail.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::folder_classification {

namespace {
namespace fs = std::filesystem;
using file_workspace::FolderEntry;

constexpr std::string_view kLabelGone = "标签已不存在";

// Whether the folders between `file` and `root` are plain folders without a record of their
// own. Each folder's outcome is kept for the rest of the call.
class NestedWalk {
 public:
  NestedWalk(const fs::path& root, const fs::path& base) : root_(root), base_(base) {}

  // Climbs from the file's folder up to the root. With root /a and file /a/b/c/x.png it tests
  // /a/b/c, then /a/b, and returns true on reaching /a. The root itself is not tested, since it
  // has the very record being listed.
  bool passes(const fs::path& file) {
    for (fs::path d = file.parent_path();; d = d.parent_path()) {
      if (d == root_) return true;
      // The parent of "/" is "/" itself, so without this a file outside the root would loop
      // forever.
      if (d == d.parent_path() || d.empty()) return false;
      auto known = seen_.find(d.native());
      bool ok;
      if (known != seen_.end()) {
        ok = known->second;
      } else {
        std::error_code ec;
        // The status of the link itself is read, so a linked folder is not a directory here and is
        // refused. A failed status is remembered as a refusal too.
        const fs::file_status st = fs::symlink_status(d, ec);
        ok = !ec && fs::is_directory(st) && !has_folder_record(d, base_);
        seen_.emplace(d.native(), ok);
      }
      if (!ok) return false;
    }
  }

 private:
  // Both paths are held by reference and must outlive the walk.
  const fs::path& root_;
  const fs::path& base_;
  std::unordered_map<std::string, bool> seen_;
};

// A link reports its own type and a missing file reports "not found", so both give false.
bool regular_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

fs::path folder_previews_dir(const fs::path& library_root) {
  return library_root / "folder-classification-previews";
}

std::expected<std::vector<FolderEntry>, std::string> list_folder_images(
    const fs::path& path, std::string_view label_id, const fs::path& records_base,
    const fs::path& library_root) {
  std::error_code ec;
  // Resolving fails for a folder that does not exist, which ends the call before the record is
  // opened.
  const fs::path chosen = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  auto view = open_folder_record(path, records_base);
  if (!view) return std::unexpected(std::move(view).error());
  const fs::path root(view->root);
  const bool recursive = view->record.recursive;

  NestedWalk nested(root, records_base);
  std::vector<FolderEntry> entries;
  for (const Picture& p : view->record.pictures) {
    const bool tagged = std::any_of(p.tags.begin(), p.tags.end(),
                                    [&](const TagPair& t) { return t.label_id == label_id; });
    if (!tagged) continue;
    const fs::path file = root / p.path;
    // The record may belong to a folder above the chosen one, so its pictures outside the chosen
    // folder are skipped.
    if (!path_inside(file, chosen)) continue;
    if (!recursive && file.parent_path() != root) continue;
    if (!file_workspace::has_image_extension(file)) continue;
    if (!nested.passes(file)) continue;
    if (!regular_no_follow(file)) continue;
    // The tests above compare paths as they are spelled; this one asks where the file really lies,
    // which must be inside both folders.
    const fs::path canonical = fs::canonical(file, ec);
    if (ec || !path_inside(canonical, root) || !path_inside(canonical, chosen)) continue;
    entries.push_back(FolderEntry{.path = text::path_text(file),
                                  .name = text::path_text(file.filename()),
                                  .directory = false,
                                  .version = std::nullopt,
                                  .preview = std::nullopt});
  }
  // Lowercased once per entry, not once per comparison.
  std::vector<std::pair<std::string, FolderEntry>> keyed;
  keyed.reserve(entries.size());
  // std::move(e) is only a cast at this point. The entry is moved inside emplace_back, after
  // to_lower has read its name.
  for (auto& e : entries) keyed.emplace_back(text::to_lower(e.name), std::move(e));
  // "B.png" comes after "a.png" because the lowercased names are compared; "A.png" and "a.png" tie
  // there and their paths decide.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.path < b.second.path;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.second));
  file_workspace::external_preview_paths(library_root, entries);
  return entries;
}

Result<void> make_preview_no_replace(files::FileEnv& env, const fs::path& source,
                                     const fs::path& dest) {
  // Being in the same folder as `dest` keeps the rename within one file system, and the fresh id
  // keeps concurrent calls from writing to the same temporary.
  const fs::path tmp = dest.parent_path() / ("." + ids::new_uuid_v4() + ".jpg.tmp");
  auto made = media::decode_for_thumbnail(env, source, tmp);
  if (made) {
    made = files::rename_no_replace(env, tmp, dest);
    // A preview that appeared meanwhile is the same picture's: it stays.
    if (!made && made.error().io_error() && made.error().io_error()->code == EEXIST) made = {};
  }
  (void)env.unlink(tmp.c_str());
  // The unlink has been tried on success and failure alike. After a successful rename nothing is
  // left under the temporary name, so its result is ignored.
  return made;
}

std::expected<std::optional<std::string>, std::string> folder_label_source(
    files::FileEnv& env, const fs::path& root, std::string_view label_id,
    const fs::path& records_base, const fs::path& library_root) {
  auto view = open_folder_record(root, records_base);
  if (!view) return std::unexpected(std::move(view).error());
  const auto& record = view->record;
  auto label = std::find_if(record.labels.begin(), record.labels.end(),
                            [&](const labels::Label& l) { return l.id == label_id; });
  if (label == record.labels.end()) return std::unexpected(std::string(kLabelGone));
  if (!label->provenance || !label->provenance->asset_id) return std::nullopt;
  // For a folder label, the provenance's asset id is looked up among this record's picture ids,
  // not in the library.
  auto picture =
      std::find_if(record.pictures.begin(), record.pictures.end(),
                   [&](const Picture& p) { return p.id == *label->provenance->asset_id; });
  if (picture == record.pictures.end()) return std::nullopt;

  const fs::path owner(view->root);
  std::error_code ec;
  const fs::path file = fs::canonical(owner / picture->path, ec);
  if (ec || !path_inside(file, owner) || !fs::is_regular_file(file, ec)) return std::nullopt;
  auto fingerprint = file_workspace::fingerprint_file(file);
  // The preview is named after the recorded fingerprint. Without this test, a file edited since
  // the scan would have its new content stored under the old content's name.
  if (!fingerprint || *fingerprint != picture->fingerprint) return std::nullopt;

  const fs::path preview = folder_previews_dir(library_root) / (picture->fingerprint + ".jpg");
  const auto& preview_hash = label->provenance->preview_hash;
  // Leaves before a preview is made, as there would be no recorded hash to hold it against.
  if (!preview_hash) return std::nullopt;
  // The link itself is examined, so even a dangling link counts as present and no preview is made
  // over it.
  if (!fs::exists(fs::symlink_status(preview, ec))) {
    if (auto made = make_preview_no_replace(env, file, preview); !made) {
      return std::unexpected(format_app_error(made.error()));
    }
  }
  return file_workspace::path_to_text_option(
      file_workspace::fingerprint_if_present(preview_hash, preview), preview);
}

std::expected<std::optional<std::string>, std::string> library_label_source(
    db::Database& db, std::string_view label_id) {
  auto listed = labels::list_classification_labels(db);
  if (!listed) return std::unexpected(format_app_error(listed.error()));
  auto label = std::find_if(listed->begin(), listed->end(),
                            [&](const labels::Label& l) { return l.id == label_id; });
  if (label == listed->end()) return std::unexpected(std::string(kLabelGone));
  if (!label->provenance || !label->provenance->asset_id) return std::nullopt;
  auto asset = assets::get_asset(db, *label->provenance->asset_id);
  if (!asset) return std::unexpected(format_app_error(asset.error()));
  // The lookup can succeed and still hold no asset, which is an empty result and not an error.
  // Unlike the folder variant, nothing is created when the thumbnail is missing.
  if (!*asset || !(*asset)->thumb_path || !label->provenance->preview_hash) return std::nullopt;
  const std::string& thumb = *(*asset)->thumb_path;
  auto fingerprint = file_workspace::fingerprint_file(thumb);
  if (!fingerprint || *fingerprint != *label->provenance->preview_hash) return std::nullopt;
  return thumb;
}

}  // namespace qv::core::folder_classification
