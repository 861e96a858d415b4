/*
 * Reduces the raw JSON events of an agent run to a short list that can be shown to a user.
 * public_event_of filters and relabels one event, add_public_event merges it into the caller's
 * list, and write_public_progress saves the whole list. The list belongs to the caller, and
 * nothing is kept here between calls. completed_agent_message reads the same events separately,
 * for callers that want just the agent's finished text.
 */
#include "core/local_agents/virid_od/codex/card_progress.h"

#include <sys/stat.h>

#include "core/local_agents/virid_od/records.h"
#include "support/files.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace {

// The result points into the event, so it is valid only while the event lives and stays unchanged.
const nlohmann::json* item_of(const nlohmann::json& event) {
  if (!event.is_object()) return nullptr;
  auto item = event.find("item");
  if (item == event.end() || !item->is_object()) return nullptr;
  return &*item;
}

// A missing member and one of another type both give nullopt, so malformed events are skipped by
// the callers without an exception.
std::optional<std::string> string_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json public_event_json(const PublicEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  j["text"] = e.text;
  j["status"] = e.status;
  j["at"] = e.at;
  return j;
}

std::optional<PublicEvent> public_event_of(const nlohmann::json& event, std::uint64_t at_ms) {
  auto type = event.is_object() ? string_member(event, "type") : std::nullopt;
  if (!type || (*type != "item.started" && *type != "item.completed")) return std::nullopt;
  const nlohmann::json* item = item_of(event);
  if (!item) return std::nullopt;
  auto item_type = string_member(*item, "type");
  if (!item_type) return std::nullopt;
  bool started = *type == "item.started";
  PublicEvent e;
  if (*item_type == "web_search") {
    // Tool steps get a fixed label and nothing from the item's own content, which keeps queries,
    // paths and command lines out of the progress file.
    e.kind = "tool", e.text = "搜索网页";
  } else if (*item_type == "file_change") {
    e.kind = "tool", e.text = "写入文件";
  } else if (*item_type == "mcp_tool_call") {
    e.kind = "tool", e.text = "调用工具";
  } else if (*item_type == "command_execution") {
    e.kind = "tool", e.text = "执行本机命令";
  } else if (*item_type == "agent_message") {
    // Message text is taken from the completed event alone, so a message never appears as running.
    if (started) return std::nullopt;
    auto t = string_member(*item, "text");
    if (!t) return std::nullopt;
    auto trimmed = text::trim_white_space(*t);
    if (trimmed.empty()) return std::nullopt;
    e.kind = "message";
    e.text = std::string(text::truncate_scalars(trimmed, 4000));
  } else {
    return std::nullopt;
  }
  if (started) {
    e.status = "running";
  } else {
    // Either sign is enough for a failure: a status of "failed" or a non-zero exit code. An exit
    // code of 0 does not clear a "failed" status.
    bool failed = string_member(*item, "status") == std::optional<std::string>("failed");
    if (auto code = item->find("exit_code"); code != item->end() && code->is_number_integer()) {
      // An unsigned value above INT64_MAX would not survive the conversion to int64_t, so it is
      // ignored. An exit code of 1 passes the range test and marks a failure; -1 is stored as
      // signed, skips the test and does the same.
      bool in_range = !code->is_number_unsigned() || code->get<std::uint64_t>() <= INT64_MAX;
      if (in_range && code->get<std::int64_t>() != 0) failed = true;
    }
    e.status = failed ? "failed" : "done";
  }
  // A missing id becomes an empty string, which add_public_event treats as unmergeable.
  e.id = std::string(text::truncate_scalars(string_member(*item, "id").value_or(""), 100));
  e.at = at_ms;
  return e;
}

void add_public_event(std::vector<PublicEvent>& list, PublicEvent event) {
  // Started and completed events of one item share an id, so the later one replaces the earlier in
  // its old position: "running" turns into "done" without a second entry. Events with an empty id
  // are not compared, or unrelated ones would overwrite each other.
  if (!event.id.empty()) {
    for (auto& existing : list) {
      if (existing.id == event.id) {
        existing = std::move(event);
        return;
      }
    }
  }
  list.push_back(std::move(event));
  // The list grows by one per call, so removing one entry restores the limit: the 201st event
  // pushes out the first.
  if (list.size() > kMaxProgressEvents) list.erase(list.begin());
}

Result<void> write_public_progress(files::FileEnv& env, const std::filesystem::path& card_folder,
                                   const std::vector<PublicEvent>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& e : list) array.push_back(public_event_json(e));
  return write_card_delivery(env, card_folder / "public-progress.json", array);
}

std::optional<std::string> completed_agent_message(const nlohmann::json& event) {
  // A missing or non-string type yields nullopt, which is unequal to the expected value, so one
  // comparison covers those cases too.
  if (!event.is_object() ||
      string_member(event, "type") != std::optional<std::string>("item.completed")) {
    return std::nullopt;
  }
  const nlohmann::json* item = item_of(event);
  if (!item || string_member(*item, "type") != std::optional<std::string>("agent_message")) {
    return std::nullopt;
  }
  auto t = string_member(*item, "text");
  if (!t) return std::nullopt;
  auto trimmed = text::trim_white_space(*t);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::truncate_scalars(trimmed, 1200));
}

}  // namespace qv::core::local_agents::virid_od
