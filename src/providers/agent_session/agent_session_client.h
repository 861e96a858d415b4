// Client of the user's local agent-session service (vantrel): puts a Virid OD message or card
// task into one of its sessions as a prompt. Every failure of a delivery is a notice, never an
// error: the message is already safe in its queue file when a delivery starts.
//
// One delivery: base address (QUORVELLE_VANTREL_WEB_URL, else http://127.0.0.1:3080), an
// optional login through the saved link (303 with "vantrel-auth-*" cookies, kept in memory for
// this delivery only and sent as a sensitive Cookie header), the session (the newest non-blank
// one working in the workspace, or the card's own, created), then "session.prompt". Nothing is
// kept between deliveries. Redirects are never followed; a loopback base goes without proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/local_agents/virid_od/folders.h"
#include "core/local_agents/virid_od/records.h"

namespace qv::providers::agent_session {

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:3080";

struct AgentSessionSettings {
  // QUORVELLE_VANTREL_WEB_URL as read for this delivery; nothing when unset or not Unicode.
  std::optional<std::string> base_url;
  // <agent data folder>/vantrel-web-auth-url.txt
  std::filesystem::path login_link_file;
  // Whole-request limit of each call.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(8)};
};

// The environment variable read now, and the login link file in `agent_data_dir`.
AgentSessionSettings agent_session_settings_from_env(const std::filesystem::path& agent_data_dir);

struct AgentSessionOutcome {
  bool delivered = false;
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  std::optional<std::string> notice;  // when not delivered
};

// Delivers the record's `message` (and, with `attach_images`, its images as content parts) to a
// session working in `workspace_text`. Uses `message`, `images` and `target_session_id` only.
boost::asio::awaitable<AgentSessionOutcome> deliver_to_agent_session(
    AgentSessionSettings settings, std::string workspace_text,
    core::local_agents::virid_od::AgentDsDelivery record, bool attach_images);

using core::local_agents::virid_od::agent_session_cwd_text;

// Trimmed; "未知错误" when empty; cut to 180 characters followed by "…".
std::string summarize_error_text(std::string_view text);

// "[Virid OD] " + trimmed message + one "\n参考图N（name）：path" line per image.
std::string agent_session_prompt_text(const core::local_agents::virid_od::AgentDsDelivery& record);

}  // namespace qv::providers::agent_session
