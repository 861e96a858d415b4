/*
 * Measures an install folder against a pinned package and writes the small files that belong
 * beside the downloads. comfy_portable_layout works out the missing bytes file by file and,
 * separately, asks is_complete whether the installation can count as installed. That answer
 * depends on ready.txt and models.yaml, which write_ready_file and write_models_yaml produce here,
 * so the names and the exact text must agree on both sides. Nothing is cached; each call looks at
 * the disk again.
 */
#include "core/comfy/portable_layout.h"

#include <nlohmann/json.hpp>

#include "core/comfy/endpoint.h"
#include "core/comfy/license_texts.h"
#include "support/files.h"
#include "support/json_write.h"

namespace qv::core::comfy {
namespace {

namespace stdfs = std::filesystem;

// Size of the file at `path`, when it is one (links followed).
std::optional<std::uint64_t> file_size_of(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

stdfs::path target_of(const stdfs::path& folder, const PinnedFile& row) {
  return folder / stdfs::path(row.relative_path);
}

// The comparison is exact: a trailing newline or another package's id makes the installation
// incomplete. write_ready_file therefore writes the bare id.
bool ready_file_holds(const stdfs::path& folder, std::string_view package_id) {
  auto text = files::read_file_bytes(folder / kReadyFileName, 4096);
  return text && *text == package_id;
}

bool is_complete(const stdfs::path& folder, const PinnedPackage& package) {
  std::error_code ec;
  const auto portable = folder / kPortableFolder;
  if (!ready_file_holds(folder, package.id) || !stdfs::exists(portable / kPortablePython, ec) ||
      !stdfs::exists(portable / kPortableMain, ec) || !stdfs::exists(folder / kModelsYamlName, ec))
    return false;
  // The archive is not needed once unpacked; the models are, each whole.
  for (std::size_t i = 1; i < package.files.size(); ++i) {
    // A missing file gives an empty optional, which differs from every size, so absent and wrongly
    // sized models are both rejected here.
    if (file_size_of(target_of(folder, package.files[i])) != package.files[i].size) return false;
  }
  return true;
}

}  // namespace

ComfyEnvironmentStatus comfy_portable_layout(const stdfs::path& folder,
                                             const PinnedPackage& package,
                                             std::string_view endpoint) {
  std::uint64_t missing = 0;
  for (const auto& row : package.files) {
    auto target = target_of(folder, row);
    auto present = file_size_of(target);
    if (!present) {
      auto partial = target;
      // The partial file replaces the last extension instead of adding one: "portable.7z" is
      // looked up as "portable.part". It is consulted only when the final file is absent.
      present = file_size_of(partial.replace_extension(".part"));
    }
    // The cap keeps the unsigned subtraction from wrapping. For a pin of 100 bytes, 30 present
    // leave 70 missing, while 120 present leave 0.
    missing += row.size - std::min(row.size, present.value_or(0));
  }
  ComfyEnvironmentStatus status;
  status.phase = "missing";
  status.message = std::string(kMissingText);
  status.endpoint = std::string(endpoint);
  status.directory = folder.string();
  status.download_bytes = missing;
  // With nothing downloaded, the built-in package needs 44,048,479,273 + 12,884,901,888 =
  // 56,933,381,161 bytes. The headroom is added even when no download is left.
  status.required_bytes = missing + package.install_headroom_bytes;
  status.total_bytes = package.total_bytes();
  status.installed = is_complete(folder, package);
  return status;
}

Result<std::string> models_yaml_text(const stdfs::path& folder) {
  // JSON is also valid YAML, so the JSON writer can produce models.yaml; the ordered type keeps
  // base_path ahead of the folder entries.
  nlohmann::ordered_json paths;
  paths["base_path"] = (folder / "models").string();
  // Each kind maps to a folder of the same name below base_path, matching the "models/..." paths
  // of the pinned files.
  for (const char* kind : {"diffusion_models", "loras", "text_encoders", "vae"}) paths[kind] = kind;
  nlohmann::ordered_json doc;
  doc["quorvelle"] = std::move(paths);
  auto text = json::write_pretty(doc);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

Result<void> write_models_yaml(const stdfs::path& folder) {
  // The text is built first, so a folder name that cannot be encoded returns its error before
  // models.yaml is touched.
  return files::atomic_write_file(files::real_file_env(), folder / kModelsYamlName,
                                  QV_TRY(models_yaml_text(folder)));
}

Result<void> write_ready_file(const stdfs::path& folder, std::string_view package_id) {
  return files::atomic_write_file(files::real_file_env(), folder / kReadyFileName, package_id);
}

Result<void> write_license_files(const stdfs::path& folder) {
  const auto dir = folder / kLicensesFolder;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  // The first failed write ends the loop and leaves the earlier texts in place; calling again
  // rewrites them all.
  for (const auto& text : comfy_license_texts()) {
    QV_TRY(files::atomic_write_file(files::real_file_env(), dir / text.file_name, text.content));
  }
  return {};
}

}  // namespace qv::core::comfy
