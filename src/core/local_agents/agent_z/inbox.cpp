/*
 * Collects the event files of a folder, sorts them by path and hands their texts one by one to a
 * callback, deleting each after it is accepted.
 */
#include "core/local_agents/agent_z/inbox.h"

#include <algorithm>
#include <vector>

#include "support/files.h"
#include "support/json_parse.h"
#include "support/log.h"

namespace qv::core::local_agents::agent_z {

namespace fs = std::filesystem;

namespace {
// Far above any text the board takes; a larger file is not read whole.
constexpr std::size_t kMaxEventBytes = 16 * 1024 * 1024;
}  // namespace

std::size_t drain_agent_z_inbox(const fs::path& inbox,
                                const std::function<bool(const std::string& text)>& deliver) {
  std::vector<fs::path> events;
  std::error_code ec;
  // Paths are gathered first because directory order is unspecified and files are removed later. A
  // folder that cannot be opened sets `ec`, so nothing is delivered.
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) events.push_back(it->path());
  }
  std::sort(events.begin(), events.end());
  std::size_t delivered = 0;
  for (const auto& file : events) {
    auto bytes = files::read_text_file_utf8(file, kMaxEventBytes);
    if (!bytes) continue;
    auto value = json::parse_json(*bytes);
    if (!value || !value->is_object()) continue;
    auto text = value->find("text");
    if (text == value->end() || !text->is_string()) continue;
    // A refusal ends the whole drain: this file and the later ones stay, which keeps their order
    // for the next call.
    if (!deliver(text->get<std::string>())) break;
    ++delivered;
    // Removed only after delivery, so an interruption between the two repeats an event rather than
    // losing it.
    fs::remove(file, ec);
    if (ec) {
      log::logger("local_agents::agent_z")
          ->warn("removing the delivered inbox event {} failed: {}", file.string(), ec.message());
    }
  }
  return delivered;
}

}  // namespace qv::core::local_agents::agent_z
