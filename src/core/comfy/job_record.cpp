/*
 * Stores each video job as one JSON file named by its request id and finds those files again.
 * comfy_job_record_path builds the name, write_comfy_job_record replaces the file, and
 * list_comfy_job_records reads the folder back through read_comfy_job_record. Request ids are
 * compared as text, so the canonical form made by canonical_request_id is what ties a file name, a
 * listed record and a ComfyUI entry together.
 */
#include "core/comfy/job_record.h"

#include <algorithm>

#include "support/files.h"
#include "support/ids.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::comfy {

std::optional<std::string> canonical_request_id(std::string_view text) {
  auto uuid = ids::parse_uuid(text);
  if (!uuid) return std::nullopt;
  return ids::format_uuid(*uuid);
}

std::filesystem::path comfy_job_record_path(const std::filesystem::path& library_root,
                                            std::string_view request_id) {
  return library_root / kJobFolderName / (std::string(request_id) + ".json");
}

Result<void> write_comfy_job_record(files::FileEnv& env, const std::filesystem::path& path,
                                    const Record& record) {
  auto text = json::write_pretty(json::write_json(record));
  // The text is complete before any file is touched, so a record that cannot be serialised leaves
  // the stored one alone.
  if (!text) return fail(app_error_from_json(text.error()));
  auto tmp = path;
  // "<id>.json" becomes "<id>.tmp" in the same folder, so the rename stays on one volume, and the
  // listing ignores a leftover because it takes only ".json".
  tmp.replace_extension("tmp");
  return files::atomic_write_file_via(env, path, tmp, *text);
}

Result<Record> read_comfy_job_record(std::string_view bytes) {
  return json::read_json_text_result<Record>(bytes);
}

Result<std::vector<StoredRecord>> list_comfy_job_records(
    const std::filesystem::path& library_root) {
  std::vector<StoredRecord> out;
  std::error_code ec;
  const auto folder = library_root / kJobFolderName;
  // No folder simply means no jobs yet: the result is an empty list, not an error.
  if (!std::filesystem::is_directory(folder, ec)) return out;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(AppError::io(ec));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(AppError::io(ec));
    const auto& entry = *it;
    if (entry.path().extension() != ".json") continue;
    const auto id = canonical_request_id(entry.path().stem().string());
    // A name that parses but is not canonical, such as one in upper case, is skipped; otherwise
    // comfy_job_record_path would build a different name from the listed id.
    if (!id || *id != entry.path().stem().string()) continue;
    auto bytes = files::read_file_bytes(entry.path());
    if (!bytes) continue;
    auto record = read_comfy_job_record(*bytes);
    if (!record) continue;
    out.push_back({*id, std::move(*record)});
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.request_id < b.request_id; });
  return out;
}

// The comparison is exact and does not normalise case, so pass the id in the same spelling that
// was submitted.
bool read_comfy_request_id(const nlohmann::json& entry, std::string_view request_id) {
  if (!entry.is_array() || entry.size() < 4 || !entry[3].is_object()) return false;
  auto it = entry[3].find(kRequestIdKey);
  return it != entry[3].end() && it->is_string() && it->get_ref<const std::string&>() == request_id;
}

}  // namespace qv::core::comfy
