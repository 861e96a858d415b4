/*
 * Helps try a profile out on a picture: it words the rules as a prompt, keeps the resulting files
 * in one folder under the data directory, and links a picture's asset to the profile. Paths are
 * compared in canonical form, component by component, so links and ".." are resolved before a file
 * counts as inside the folder. The file helpers need no database lock, while the two database
 * functions each take it for their own duration.
 */
#include "core/visual_profile/validation.h"

#include <array>
#include <system_error>

#include "support/files.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace fs = std::filesystem;

namespace {

// An unknown category comes back as it was given, and that view then points into the caller's
// string. A category added to kRuleCategories but not here would appear in the prompt under its
// raw name.
std::string_view category_label(std::string_view category) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels = {{
      {"composition", "构图"},
      {"light", "光线"},
      {"palette", "色彩"},
      {"mood", "氛围"},
      {"material", "材质"},
      {"medium", "类型"},
      {"layout", "版式"},
  }};
  for (const auto& [name, label] : kLabels) {
    if (name == category) return label;
  }
  return category;
}

// An empty group adds nothing, not even its heading. Otherwise the line brings its own leading
// line feed, so groups can be chained in any combination.
void append_line(std::string& out, std::string_view heading,
                 const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += '\n';
  out += heading;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "；";
    out += items[i];
  }
}

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// Compares whole components, not text prefixes. For the folder /a/b, /a/b/c.png is inside,
// /a/bc/x.png is not because "bc" differs from "b", and /a/b itself is not because no component is
// left over.
bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

// Sorts the rules into three groups, keeping their order within each; any polarity other than
// "avoid" or "must" counts as a preference. A "must" rule of category "light" with the value " 柔光
// " becomes "光线：柔光" under the first heading.
std::string build_validation_prompt(const std::vector<VisualRule>& rules, std::string_view theme) {
  std::vector<std::string> must, prefer, avoid;
  for (const auto& r : rules) {
    std::string item(category_label(r.category));
    item += "：";
    item += text::trim_white_space(r.value);
    if (r.polarity == "avoid") {
      avoid.push_back(std::move(item));
    } else if (r.polarity == "must") {
      must.push_back(std::move(item));
    } else {
      prefer.push_back(std::move(item));
    }
  }
  std::string out = "一张";
  // Trimming comes before the cut, so surrounding spaces do not use up the 120 characters.
  out += text::truncate_scalars(text::trim_white_space(theme), 120);
  out += "的图片。整体遵循以下品牌视觉风格规范：";
  append_line(out, "必须满足：", must);
  append_line(out, "风格倾向：", prefer);
  append_line(out, "避免出现：", avoid);
  out += "\n画面内不要出现任何文字。";
  return out;
}

Result<fs::path> validation_image_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / "visual-validation";
  std::error_code ec;
  // A directory that already exists is not an error, so this can run before each use.
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::other("创建验证图目录失败: " + ec.message()));
  return dir;
}

Result<fs::path> check_validation_image_path(const fs::path& data_dir,
                                             std::string_view image_path) {
  const fs::path dir = QV_TRY(validation_image_dir(data_dir));
  const fs::path given(image_path);
  std::error_code ec;
  const auto refused = [] { return fail(AppError::other("验证图文件不存在或路径非法")); };
  // This follows symbolic links, so a link to a regular file passes here; the next check then
  // judges the link's target, not the place where the link lies.
  if (!fs::is_regular_file(given, ec)) return refused();
  if (!inside(canonical_or_given(given), canonical_or_given(dir))) return refused();
  auto canonical = fs::canonical(given, ec);
  if (ec) return fail(AppError::other("验证图文件不存在"));
  return canonical;
}

Result<fs::path> keep_downloaded_picture(files::FileEnv& env, const fs::path& file,
                                         const fs::path& dir) {
  std::string ext = file.extension().string();
  // ".jpg" gives "jpg". A missing extension, a lone dot or one that is not valid UTF-8 gives
  // "png"; the file's content is not looked at.
  ext = ext.size() > 1 && text::is_valid_utf8(ext) ? ext.substr(1) : std::string("png");
  const fs::path target = dir / (ids::new_ulid() + "." + ext);
  auto moved = files::rename_or_copy_file(env, file, target);
  if (!moved) return fail(AppError::other("保存验证图失败: " + format_app_error(moved.error())));
  return target;
}

// Best effort: each failed condition returns silently and leaves the folder in place. It must be a
// direct child of the temporary root, carry the expected name prefix, be a real directory and be
// empty.
void remove_download_folder(const fs::path& folder, const fs::path& temp_root) {
  std::error_code ec;
  if (canonical_or_given(folder.parent_path()) != canonical_or_given(temp_root)) return;
  if (!folder.filename().string().starts_with("quorvelle-cloud-")) return;
  // Unlike fs::status this does not follow a link, so a link to a directory is left alone.
  const auto status = fs::symlink_status(folder, ec);
  if (ec || !fs::is_directory(status)) return;
  // The picture has to be moved out beforehand, or the folder stays.
  if (!fs::is_empty(folder, ec) || ec) return;
  fs::remove(folder, ec);
}

// Any status counts, archived included.
Result<void> require_visual_profile(db::Database& db, std::string_view profile_id) {
  auto conn = db.lock();
  const auto count = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM project_visual_profiles WHERE id = ?1", profile_id));
  if (count < 1) return fail(AppError::other("视觉设定不存在"));
  return {};
}

Result<void> link_validation_asset(db::Database& db, std::string_view profile_id,
                                   std::string_view asset_id) {
  // One hold of the lock covers both the check and the insert, so the profile found is still there
  // when the link is written.
  auto conn = db.lock();
  const auto count = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM project_visual_profiles WHERE id = ?1", profile_id));
  if (count < 1) return fail(AppError::other("视觉设定不存在"));
  // OR IGNORE skips a row that would break a uniqueness constraint instead of reporting an error.
  QV_TRY(
      conn.execute("INSERT OR IGNORE INTO visual_profile_assets (profile_id, asset_id, role) "
                   "VALUES (?1, ?2, 'validation')",
                   profile_id, asset_id));
  return {};
}

}  // namespace qv::core::visual_profile
