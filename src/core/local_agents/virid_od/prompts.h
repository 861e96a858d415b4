// The task prompt a card agent receives, with its result contract, generation tool section and
// visual section. The texts are a protocol: the result and generation readers and the page rely
// on them word for word.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/provider_traits.h"
#include "core/visual_profile/capsule.h"
#include "support/app_error.h"

namespace qv::core::local_agents::virid_od {

enum class CardPurpose { kTextEdit, kPlanning, kPlanningV2, kAgentText };

// Absent → text edit; "planning", "planning-v2", "agent-text"; nothing for any other text.
std::optional<CardPurpose> parse_card_purpose(const std::optional<std::string>& purpose);

// The running program's own executable, for the wait command; a seam for tests.
using OwnExecutable = std::function<Result<std::filesystem::path>()>;
// /proc/self/exe.
Result<std::filesystem::path> read_own_executable();

// The own id of Codex or of Dreamina, or an id of one of the cloud's image models.
bool is_accepted_image_provider(const ProviderTable& providers,
                                const std::optional<std::string>& provider);

// The one-shot wait command the Codex card agent runs: both paths quoted for sh (`'` → `'\''`).
Result<std::string> agent_wait_command_text(const std::filesystem::path& card_folder,
                                            const OwnExecutable& own_executable);

// The generation tool section of an "agent-text" card; creates generation-requests and
// generation-responses in the card folder. Refuses an unaccepted provider before anything else.
Result<std::string> card_generation_tool_prompt(const ProviderTable& providers,
                                                const std::filesystem::path& card_folder,
                                                std::string_view request_id,
                                                const std::optional<std::string>& image_provider,
                                                bool codex_transport, bool session_generation,
                                                const OwnExecutable& own_executable);

// The result contract; `folder_or_file` is the canonical artifacts/<id> folder ("agent-text") or
// the canonical feedback file ("planning-v2"), unused otherwise.
std::string card_result_contract(CardPurpose purpose, std::string_view request_id,
                                 const std::filesystem::path& folder_or_file);

// "\n最终图片和结果 JSON 写完即结束本轮…": appended to the tool section on the Codex transport.
std::string_view end_of_turn_rule();

struct TaskPromptParts {
  std::string_view request_id;
  CardPurpose purpose = CardPurpose::kTextEdit;
  std::string_view instruction;
  std::string_view source;
  std::filesystem::path result_file;  // canonical results folder / <id>.json
  std::string contract;
  std::string tool_section;
};
std::string compose_task_prompt(const TaskPromptParts& parts);

// The task prompt followed by the visual section (the linked capsule's rule block, or the
// sentence saying no profile is linked).
std::string append_card_visual_section(
    std::string_view task_prompt,
    const std::optional<visual_profile::VisualProfileCapsule>& capsule);

// Path text as the prompts carry it: UTF-8 with unrepresentable bytes replaced.
std::string prompt_path_text(const std::filesystem::path& path);

}  // namespace qv::core::local_agents::virid_od
