/*
 * Checks the server address and decides where an installation goes. Folder locations are
 * remembered as JSON strings in files under the local data folder. An installation picks its
 * folder with default_comfy_install_dir, tests it with check_install_folder and takes it with
 * claim_install_folder. The claim leaves a marker that lets a later check accept the folder
 * although it is no longer empty, and a location file that the next default is read from.
 */
#include "core/comfy/endpoint.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "net/whatwg_url.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/json_value.h"
#include "support/json_write.h"

namespace qv::core::comfy {

namespace stdfs = std::filesystem;

Result<std::string> check_comfy_endpoint(std::string_view text) {
  auto url = net::parse_whatwg_url(text);
  if (!url) return fail(other_error(kEndpointUnparsableText));
  const bool local_host =
      url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
  if (url->scheme != "http" || !local_host || !url->username.empty() || !url->password.empty() ||
      url->pathname() != "/" || url->query || url->fragment) {
    return fail(other_error(kEndpointRefusedText));
  }
  std::string out = url->href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

stdfs::path comfy_install_location_file(const stdfs::path& local_data_dir) {
  return local_data_dir / kInstallLocationFileName;
}

// A given parent has to exist, as canonical fails otherwise. Without one, the remembered path is
// used if absolute; a missing file or a relative path leads to the default. A file that is not a
// JSON string is an error here, whereas read_location_file returns nothing.
Result<stdfs::path> default_comfy_install_dir(const stdfs::path& local_data_dir,
                                              const std::optional<std::string>& parent) {
  if (parent) {
    std::error_code ec;
    auto canonical = stdfs::canonical(*parent, ec);
    if (ec) return fail(AppError::io(ec));
    if (!stdfs::is_directory(canonical, ec)) return fail(other_error("请选择安装文件夹"));
    return canonical / kInstallFolderName;
  }
  auto text = files::read_file_bytes(comfy_install_location_file(local_data_dir));
  if (text) {
    auto value = json::parse_json_result(*text);
    if (!value) return fail(value.error());
    if (!value->is_string()) {
      return fail(app_error_from_json("invalid type: " + json::describe_value(*value) +
                                      ", expected a string"));
    }
    stdfs::path remembered = value->get<std::string>();
    if (remembered.is_absolute()) return remembered;
  }
  return local_data_dir / kInstallFolderName;
}

// The folder may not exist yet, so the nearest existing ancestor is measured: for "/data/new/app"
// with only "/data" present, that is "/data". A relative path with no existing part runs out and
// fails.
Result<std::uint64_t> free_space_for_install(const stdfs::path& folder) {
  stdfs::path probe = folder;
  for (;;) {
    struct stat st;
    if (!probe.empty() && ::stat(probe.c_str(), &st) == 0) break;
    auto up = probe.parent_path();
    if (probe.empty() || up == probe) return fail(other_error("安装磁盘不可用"));
    probe = up;
  }
  struct statvfs vfs;
  if (::statvfs(probe.c_str(), &vfs) != 0) return fail(other_error(std::strerror(errno)));
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. The cast makes the
  // product 64 bits wide.
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// `complete` skips only the space test; the folder's contents are checked either way.
Result<void> check_install_folder(const stdfs::path& folder, std::uint64_t required_bytes,
                                  bool complete) {
  if (!complete) {
    const auto free = QV_TRY(free_space_for_install(folder));
    if (free < required_bytes) return fail(other_error("安装磁盘空间不足，请更换位置后重试"));
  }
  std::error_code ec;
  if (!stdfs::exists(folder, ec)) return {};
  // The marker shows an earlier claim, so a setup that was begun can go on in its own files.
  if (stdfs::exists(folder / kSetupMarkerName, ec)) return {};
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io(ec));
  if (it != stdfs::directory_iterator()) {
    return fail(other_error("此安装位置已有其他文件，请选择空文件夹"));
  }
  return {};
}

stdfs::path comfy_existing_location_file(const stdfs::path& local_data_dir) {
  return local_data_dir / kExistingLocationFileName;
}

// Reads at most 1 MiB. The path is returned as stored, without testing that it exists or is
// absolute.
std::optional<stdfs::path> read_location_file(const stdfs::path& location_file) {
  auto text = files::read_file_bytes(location_file, 1 << 20);
  if (!text) return std::nullopt;
  auto value = json::parse_json_result(*text);
  if (!value || !value->is_string()) return std::nullopt;
  return stdfs::path(value->get<std::string>());
}

Result<void> write_location_file(const stdfs::path& location_file, const stdfs::path& path) {
  auto text = json::write_compact(nlohmann::json(path.string()));
  if (!text) return fail(app_error_from_json(text.error()));
  return files::atomic_write_file(files::real_file_env(), location_file, *text);
}

// The marker is written before the location, so the remembered path does not name an unclaimed
// folder. If the second write fails, the marker still lets a retry pass check_install_folder.
Result<void> claim_install_folder(const stdfs::path& folder, const stdfs::path& local_data_dir) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  QV_TRY(files::atomic_write_file(files::real_file_env(), folder / kSetupMarkerName, kPackageId));
  stdfs::create_directories(local_data_dir, ec);
  if (ec) return fail(AppError::io(ec));
  return write_location_file(comfy_install_location_file(local_data_dir), folder);
}

}  // namespace qv::core::comfy
