/*
 * Converts a scheduled move between its in-memory form and the JSON state file, and re-roots paths
 * by their text. Reading goes from the file's bytes through the Stored structs, which hold paths
 * as plain text and configurations as raw JSON, to a MoveStatus; writing builds ordered JSON
 * directly from the MoveStatus and replaces the file. The two directions share no field list, so a
 * key added or renamed on one side has to be changed on the other too. move_state_lock is not
 * taken by the functions here; callers that read and then write must hold it themselves.
 */
#include "core/file_workspace/move_state.h"

#include <array>
#include <atomic>
#include <nlohmann/json.hpp>

#include "core/file_workspace/config.h"
#include "support/files.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/paths_text.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// The stored forms: paths as text, configurations as values read by their own reader.
struct StoredItem {
  std::string id;
  std::string source;
  std::string target;
  std::string hash;
  std::uint64_t bytes = 0;
  std::vector<std::string> projects;
  // The order of the fields matters as well as their names: a record may also be given as an array
  // of values in this order. The names must match the keys that plan_json writes.
  static constexpr auto json_record = json::record(
      {.name = "Item"}, json::field("id", &StoredItem::id),
      json::field("source", &StoredItem::source), json::field("target", &StoredItem::target),
      json::field("hash", &StoredItem::hash), json::field("bytes", &StoredItem::bytes),
      json::field("projects", &StoredItem::projects));
};

struct StoredFolder {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t files = 0;
  static constexpr auto json_record = json::record(
      {.name = "Folder"}, json::field("id", &StoredFolder::id),
      json::field("name", &StoredFolder::name), json::field("path", &StoredFolder::path),
      json::field("files", &StoredFolder::files));
};

struct StoredMissing {
  std::string id;
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "MissingFile"}, json::field("id", &StoredMissing::id),
                   json::field("path", &StoredMissing::path));
};

// `missing` may be absent and then reads as an empty list; `items` and `folders` are required.
struct StoredPlan {
  std::vector<StoredItem> items;
  std::vector<StoredFolder> folders;
  std::vector<StoredMissing> missing;
  static constexpr auto json_record =
      json::record({.name = "Plan"}, json::field("items", &StoredPlan::items),
                   json::field("folders", &StoredPlan::folders),
                   json::field("missing", &StoredPlan::missing, json::kDefault));
};

struct StoredStatus {
  std::string id;
  std::string state;
  std::string source;
  std::string target;
  std::optional<std::string> error;
  // Both configurations stay raw JSON here, and parse_move_status hands them to the
  // configuration's own reader, so its rules are not repeated in this record.
  nlohmann::json old_config;
  nlohmann::json next_config;
  // A record without create_only reads as false and one without history as none, which makes it an
  // ordinary data-folder move.
  bool create_only = false;
  std::optional<StoredPlan> history;
  static constexpr auto json_record = json::record(
      {.name = "MoveStatus"}, json::field("id", &StoredStatus::id),
      json::field("state", &StoredStatus::state), json::field("source", &StoredStatus::source),
      json::field("target", &StoredStatus::target),
      // Absent reads as none in the object form; the array form must still hold it.
      json::field("error", &StoredStatus::error),
      json::field("old_config", &StoredStatus::old_config),
      json::field("next_config", &StoredStatus::next_config),
      json::field("create_only", &StoredStatus::create_only, json::kDefault),
      json::field("history", &StoredStatus::history, json::kDefault));
};

// Takes the plan by value so that its strings and lists can be moved out instead of copied.
Plan from_stored(StoredPlan stored) {
  Plan plan;
  for (auto& i : stored.items) {
    // Item is filled by position with `projects` before `bytes`, the reverse of the order in
    // StoredItem.
    plan.items.push_back(Item{std::move(i.id), fs::path(i.source), fs::path(i.target),
                              std::move(i.hash), std::move(i.projects), i.bytes});
  }
  for (auto& f : stored.folders) {
    plan.folders.push_back(Folder{std::move(f.id), std::move(f.name), fs::path(f.path), f.files});
  }
  for (auto& m : stored.missing) {
    plan.missing.push_back(MissingFile{std::move(m.id), fs::path(m.path)});
  }
  return plan;
}

AppError bad_path_error() { return app_error_from_json("path contains invalid UTF-8 characters"); }

// Text that is not valid UTF-8 is refused rather than repaired: with a replaced byte, the stored
// path would name a different file when read back.
Result<std::string> path_string(const fs::path& p) {
  std::string s = p.string();
  if (!text::is_valid_utf8(s)) return fail(bad_path_error());
  return s;
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output. One path that cannot be written as text fails the whole plan.
Result<nlohmann::ordered_json> plan_json(const Plan& plan) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& i : plan.items) {
    nlohmann::ordered_json o;
    o["id"] = i.id;
    o["source"] = QV_TRY(path_string(i.source));
    o["target"] = QV_TRY(path_string(i.target));
    o["hash"] = i.hash;
    o["bytes"] = i.bytes;
    o["projects"] = i.projects;
    items.push_back(std::move(o));
  }
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& f : plan.folders) {
    nlohmann::ordered_json o;
    o["id"] = f.id;
    o["name"] = f.name;
    o["path"] = QV_TRY(path_string(f.path));
    o["files"] = f.files;
    folders.push_back(std::move(o));
  }
  nlohmann::ordered_json missing = nlohmann::ordered_json::array();
  for (const auto& m : plan.missing) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    o["path"] = QV_TRY(path_string(m.path));
    missing.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["items"] = std::move(items);
  doc["folders"] = std::move(folders);
  doc["missing"] = std::move(missing);
  return doc;
}

}  // namespace

Result<nlohmann::ordered_json> move_status_json(const MoveStatus& s) {
  nlohmann::ordered_json doc;
  doc["id"] = s.id;
  doc["state"] = s.state;
  doc["source"] = QV_TRY(path_string(s.source));
  doc["target"] = QV_TRY(path_string(s.target));
  doc["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  doc["old_config"] = QV_TRY(file_workspace_config_json(s.old_config));
  doc["next_config"] = QV_TRY(file_workspace_config_json(s.next_config));
  doc["create_only"] = s.create_only;
  // An empty plan is written too, because the mere presence of history makes the executor run a
  // history move.
  if (s.history) doc["history"] = QV_TRY(plan_json(*s.history));
  return doc;
}

namespace {

// Turns the JSON writer's plain text error into the AppError that the callers return.
Result<std::string> written(const std::expected<std::string, std::string>& text) {
  if (!text) return fail(app_error_from_json(text.error()));
  return *text;
}

}  // namespace

std::mutex& move_state_lock() {
  // A function-local static is created on first use, and C++ makes that thread-safe, so the order
  // of static initialization does not matter.
  static std::mutex lock;
  return lock;
}

// For a bare name such as "config.json" the parent is empty and the result has no folder, which
// write_move_status refuses.
fs::path move_state_path(const fs::path& config_file) {
  return config_file.parent_path() / "file-workspace-migration.json";
}

// The state text is taken over unchecked, so callers compare it with the values they handle. An
// error in either configuration refuses the whole record.
Result<MoveStatus> parse_move_status(std::string_view text) {
  auto stored = QV_TRY(json::read_json_text_result<StoredStatus>(text));
  MoveStatus status;
  status.id = std::move(stored.id);
  status.state = std::move(stored.state);
  status.source = fs::path(stored.source);
  status.target = fs::path(stored.target);
  status.error = std::move(stored.error);
  status.old_config = QV_TRY(read_file_workspace_config_value(stored.old_config));
  status.next_config = QV_TRY(read_file_workspace_config_value(stored.next_config));
  status.create_only = stored.create_only;
  if (stored.history) status.history = from_stored(std::move(*stored.history));
  return status;
}

Result<std::optional<MoveStatus>> read_move_status(const fs::path& config_file) {
  auto bytes = files::read_file_bytes(move_state_path(config_file));
  if (!bytes) {
    const auto* io = bytes.error().io_error();
    // Only a missing file means that no move is scheduled. Other failures, such as denied access,
    // are returned so that a waiting move is not silently passed over.
    if (io != nullptr && io->code == ENOENT) return std::optional<MoveStatus>();
    return fail(bytes.error());
  }
  return std::optional<MoveStatus>(QV_TRY(parse_move_status(*bytes)));
}

Result<void> write_move_status(files::FileEnv& env, const fs::path& path,
                               const MoveStatus& status) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail(other_error("缺少资料目录"));
  QV_TRY(files::create_folders(env, folder));
  // The full text is built before the file is touched, so a path or configuration that cannot be
  // written leaves the previous record in place.
  const std::string text = QV_TRY(written(json::write_pretty(QV_TRY(move_status_json(status)))));
  return files::atomic_write_file_unique_tmp(env, path, text);
}

Result<std::string> write_move_plan(const Plan& plan) {
  return written(json::write_compact(QV_TRY(plan_json(plan))));
}

Result<std::string> write_config_compact(const FileWorkspaceConfig& config) {
  return written(json::write_compact(QV_TRY(file_workspace_config_json(config))));
}

std::optional<fs::path> path_key(const fs::path& path, const fs::path& old_root,
                                 const fs::path& new_root) {
  const std::string p = text::normalize_path_text(path);
  const std::string r = text::normalize_path_text(old_root);
  if (p == r) return new_root;
  // The character after the root must be "/". With root /a/b, the path /a/bc shares the prefix but
  // has "c" there and gives none.
  if (p.size() <= r.size() || !p.starts_with(r) || p[r.size()] != '/') return std::nullopt;
  // Keys keep the text's own case, so the remainder is the key's tail after the root's pieces.
  std::size_t pieces = 1;
  // Counts the root's pieces as its slashes plus one, and the loop then steps past that many
  // slashes in the path. For root /a/b that is 3, so in /a/b/c.png `at` ends at 5 and the
  // remainder is c.png.
  for (char c : r) pieces += c == '/' ? 1 : 0;
  std::size_t at = 0;
  for (std::size_t seen = 0; seen < pieces; ++seen) {
    const std::size_t slash = p.find('/', at);
    if (slash == std::string::npos) {
      at = p.size();
      break;
    }
    at = slash + 1;
  }
  return new_root / fs::path(p.substr(at));
}

// Maps the folder onto itself and uses only whether a result exists, so the boundary rule is the
// same as for re-rooting.
bool same_path_key(const fs::path& path, const fs::path& folder) {
  return path_key(path, folder, folder).has_value();
}

namespace detail {
// constinit makes the compiler insist on constant initialization, so the object is ready before
// any dynamic initializer runs.
constinit support::PausePoints move_pauses;
}  // namespace detail

}  // namespace qv::core::file_workspace
