/*
 * Reads card arguments from JSON, builds delivery records, converts them to and from JSON, and
 * writes them to disk. A new record goes from new_agent_ds_delivery through agent_ds_delivery_json
 * to write_card_delivery, which fills a temporary file and renames it over the target;
 * read_agent_ds_delivery is the way back. The readers return nothing at the first malformed member
 * instead of a partly filled value. Writing reports failures as AppError texts that name the
 * failed stage.
 */
#include "core/local_agents/virid_od/records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "support/files.h"
#include "support/ids.h"
#include "support/json_write.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::optional<std::string> uuid_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  auto s = v.get<std::string>();
  if (!ids::parse_uuid(s)) return std::nullopt;
  return s;
}

// Accepts whole numbers only: -3 passes, while 2.0 and "2" give nothing.
std::optional<std::int64_t> int64_of(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    // The JSON library stores parsed non-negative integers as unsigned, so values above the signed
    // range must be stopped here; 9223372036854775808 would otherwise turn negative in the
    // conversion.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

// Keeps the key in the output with null when there is no text, so readers find the same set of
// keys.
ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? ordered_json(*s) : ordered_json(nullptr);
}

// The two levels tell apart bad input and no value. An empty outer optional means the member has
// the wrong type, as in {"name":5}; a filled outer one with an empty inner means it is missing or
// null. Callers test the outer level, then store the inner one.
std::optional<std::optional<std::string>> read_optional_text(const nlohmann::json& obj,
                                                             const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>{it->get<std::string>()};
}

std::string system_text(int err) { return std::strerror(err); }

}  // namespace

// The pointers refer into value and are copied out only at the end, so both input forms share one
// type check.
std::optional<WorkflowSessionScope> read_session_scope(const nlohmann::json& value) {
  const nlohmann::json* project = nullptr;
  const nlohmann::json* node = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    project = &value[0];
    node = &value[1];
  } else if (value.is_object()) {
    // Walks every key instead of looking up two, because any other key must refuse the whole
    // object.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "projectId") {
        project = &it.value();
      } else if (it.key() == "nodeId") {
        node = &it.value();
      } else {
        return std::nullopt;
      }
    }
    if (!project || !node) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Only the shape is read here; whether both are UUIDs is the start's own refusal, which
  // comes after its gate.
  if (!project->is_string() || !node->is_string()) return std::nullopt;
  return WorkflowSessionScope{project->get<std::string>(), node->get<std::string>()};
}

// Unlike the session scope, the object form ignores extra keys. Zero and negative versions pass,
// as only the type and the signed 64-bit range are checked.
std::optional<WorkflowVisualProfile> read_visual_profile_arg(const nlohmann::json& value) {
  const nlohmann::json* id = nullptr;
  const nlohmann::json* version = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    id = &value[0];
    version = &value[1];
  } else if (value.is_object()) {
    auto i = value.find("profileId");
    auto v = value.find("version");
    if (i == value.end() || v == value.end()) return std::nullopt;
    id = &*i;
    version = &*v;
  } else {
    return std::nullopt;
  }
  auto n = int64_of(*version);
  if (!id->is_string() || !n) return std::nullopt;
  return WorkflowVisualProfile{id->get<std::string>(), *n};
}

AgentDsDelivery new_agent_ds_delivery(std::string message, std::string text,
                                      const std::vector<std::string>& image_paths,
                                      const std::vector<std::string>& image_names,
                                      std::optional<std::string> visual_profile_id,
                                      std::string created_at) {
  AgentDsDelivery r;
  r.created_at = std::move(created_at);
  r.visual_profile_id = std::move(visual_profile_id);
  r.message = std::move(message);
  r.text = std::move(text);
  for (std::size_t i = 0; i < image_paths.size(); ++i) {
    DeliveryImage image{image_paths[i], std::nullopt};
    if (i < image_names.size()) {
      auto trimmed = qv::text::trim_white_space(image_names[i]);
      if (!trimmed.empty()) image.name = std::string(trimmed);
    }
    r.images.push_back(std::move(image));
  }
  return r;
}

// The ordered object keeps insertion order, so the order of these assignments is the order of keys
// in the file.
ordered_json agent_ds_delivery_json(const AgentDsDelivery& r) {
  ordered_json j = ordered_json::object();
  j["version"] = r.version;
  j["kind"] = r.kind;
  j["createdAt"] = r.created_at;
  j["visualProfileId"] = optional_text(r.visual_profile_id);
  if (r.visual_profile) j["visualProfile"] = visual_profile::capsule_json(*r.visual_profile);
  j["message"] = r.message;
  j["text"] = r.text;
  ordered_json images = ordered_json::array();
  for (const auto& image : r.images) {
    ordered_json e = ordered_json::object();
    e["path"] = image.path;
    e["name"] = optional_text(image.name);
    images.push_back(std::move(e));
  }
  j["images"] = std::move(images);
  if (r.delivery) {
    ordered_json d = ordered_json::object();
    d["sessionId"] = optional_text(r.delivery->session_id);
    d["delivered"] = r.delivery->delivered;
    d["notice"] = optional_text(r.delivery->notice);
    j["delivery"] = std::move(d);
  } else {
    // Written as null, whereas an empty visualProfile or targetSessionId is left out.
    // read_agent_ds_delivery treats null and a missing key alike, so each form reads back as an
    // empty field.
    j["delivery"] = nullptr;
  }
  if (r.target_session_id) j["targetSessionId"] = *r.target_session_id;
  return j;
}

// Checks the shape and types of the known members and ignores unknown ones. The version number and
// kind text are stored but not compared with the defaults, so a caller that needs particular
// values must compare them itself.
std::optional<AgentDsDelivery> read_agent_ds_delivery(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  AgentDsDelivery r;
  auto version = v.find("version");
  // Parsed text such as 1 counts as unsigned, while -1 and 1.0 do not. A JSON value built in
  // memory from a signed int is refused as well.
  if (version == v.end() || !version->is_number_unsigned()) return std::nullopt;
  r.version = version->get<std::uint64_t>();
  auto kind = v.find("kind");
  auto created = v.find("createdAt");
  auto message = v.find("message");
  auto text = v.find("text");
  auto images = v.find("images");
  if (kind == v.end() || !kind->is_string() || created == v.end() || !created->is_string() ||
      message == v.end() || !message->is_string() || text == v.end() || !text->is_string() ||
      images == v.end() || !images->is_array()) {
    return std::nullopt;
  }
  r.kind = kind->get<std::string>();
  r.created_at = created->get<std::string>();
  r.message = message->get<std::string>();
  r.text = text->get<std::string>();
  auto profile_id = read_optional_text(v, "visualProfileId");
  if (!profile_id) return std::nullopt;
  r.visual_profile_id = *profile_id;
  if (auto cap = v.find("visualProfile"); cap != v.end() && !cap->is_null()) {
    r.visual_profile = visual_profile::read_capsule_value(*cap);
    // A capsule that is present but unreadable refuses the whole record, so a linked profile is
    // never dropped silently.
    if (!r.visual_profile) return std::nullopt;
  }
  // An empty list is fine, but one malformed image refuses the record, which keeps the number and
  // order of images as written.
  for (const auto& e : *images) {
    if (!e.is_object()) return std::nullopt;
    auto path = e.find("path");
    if (path == e.end() || !path->is_string()) return std::nullopt;
    auto name = read_optional_text(e, "name");
    if (!name) return std::nullopt;
    r.images.push_back({path->get<std::string>(), *name});
  }
  if (auto d = v.find("delivery"); d != v.end() && !d->is_null()) {
    if (!d->is_object()) return std::nullopt;
    DeliveryOutcome outcome;
    auto sid = read_optional_text(*d, "sessionId");
    auto notice = read_optional_text(*d, "notice");
    auto delivered = d->find("delivered");
    // delivered is the one required member of the outcome; both texts may be missing or null.
    if (!sid || !notice || delivered == d->end() || !delivered->is_boolean()) return std::nullopt;
    outcome.session_id = *sid;
    outcome.notice = *notice;
    outcome.delivered = delivered->get<bool>();
    r.delivery = outcome;
  }
  auto target = read_optional_text(v, "targetSessionId");
  if (!target) return std::nullopt;
  r.target_session_id = *target;
  return r;
}

Result<void> write_card_delivery(files::FileEnv& env, const fs::path& target,
                                 const ordered_json& value) {
  fs::path parent = target.parent_path();
  // A bare file name such as "x.json" has no parent part and is refused, so nothing lands in the
  // working directory by accident.
  if (parent.empty()) return fail(AppError::other("Virid OD 投递路径无父目录"));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(AppError::other("创建 Virid OD 投递目录失败: " + ec.message()));
  // Serialized before any file is touched, so a failure here leaves the target and its temporary
  // as they were.
  auto text = json::write_pretty(value);
  if (!text) return fail(AppError::other("序列化 Virid OD 投递失败: " + text.error()));
  std::string name = target.filename().string();
  // A target ending in a slash has an empty file name; the fallback gives the temporary a usable
  // name.
  if (name.empty() || name == "." || name == "..") name = "delivery.json";
  // The temporary sits beside the target, so the rename stays within one file system, which an
  // atomic replace needs. The name is fixed, for example request.json.tmp, so two writers of the
  // same target must not run at the same time.
  fs::path tmp = parent / (name + ".tmp");
  // A temporary left by an earlier failed write is replaced.
  if (env.unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return fail(AppError::other("写出 Virid OD 投递失败: " + system_text(errno)));
  }
  int fd = env.create_exclusive(tmp.c_str(), 0644);
  if (fd < 0) return fail(AppError::other("写出 Virid OD 投递失败: " + system_text(errno)));
  UniqueFd owned(fd);
  // An early return from here on leaves the temporary in place with the target untouched; the next
  // write to this target removes it.
  if (auto w = files::write_all(env, fd, *text); !w) {
    const IoError* io = w.error().io_error();
    return fail(
        AppError::other("写出 Virid OD 投递失败: " + (io ? io->display() : w.error().text())));
  }
  // Data is flushed before the rename; otherwise a crash could leave the target name on a file
  // whose contents never reached the disk.
  if (env.fsync(fd) != 0) {
    return fail(AppError::other("写出 Virid OD 投递失败: " + system_text(errno)));
  }
  owned.reset();
  // Replaces the target in one step, so a reader sees either the whole old file or the whole new
  // one.
  if (env.rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(AppError::other("提交 Virid OD 投递失败: " + system_text(errno)));
  }
  return {};
}

Result<void> serialize_agent_ds_delivery(files::FileEnv& env, const fs::path& target,
                                         const AgentDsDelivery& record) {
  return write_card_delivery(env, target, agent_ds_delivery_json(record));
}

ordered_json agent_ds_delivery_result_json(const AgentDsDeliveryResult& r) {
  ordered_json j = ordered_json::object();
  j["path"] = r.path;
  j["sessionId"] = optional_text(r.session_id);
  j["sessionTitle"] = optional_text(r.session_title);
  j["autoDelivered"] = r.auto_delivered;
  j["notice"] = optional_text(r.notice);
  return j;
}

std::string serialize_agent_ds_delivery_result(const AgentDsDeliveryResult& r) {
  // When the writer fails the caller gets an empty object, so the text is still valid JSON but
  // lacks the five keys.
  return json::write_compact(agent_ds_delivery_result_json(r)).value_or("{}");
}

}  // namespace qv::core::local_agents::virid_od
