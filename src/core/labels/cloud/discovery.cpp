/*
 * Completes a picture's judgement with the cloud's answer and writes it to the database. When
 * discovery is needed, the revision is checked, the label list is read and one of the two
 * transports fetches a reply; both replies end as text for `parse_discovery_reply`, whose outcome
 * is merged into the judgement. A judgement that needs no discovery goes straight to the write.
 * Failures come back as text for the user, and the write checks the revision again because labels
 * can change while the cloud is working.
 */
#include "core/labels/cloud/discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/labels/cloud/stop_race.h"
#include "support/base64.h"
#include "support/runtime.h"
#include "support/unicode.h"

// Two symbols that bound the instruction's bytes; the length is their distance, so no terminating
// zero is needed.
extern "C" const char qv_discovery_instruction_begin[];
extern "C" const char qv_discovery_instruction_end[];

namespace qv::core::labels::cloud {

namespace {

// Compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the default handler
// would throw out of the coroutine.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string error_text(const AppError& e) { return format_app_error(e); }

// Declared early because `discover_body` uses it ahead of its definition further down.
nlohmann::json label_entries(const std::vector<Label>& labels);

std::string discover_body(const DiscoveryHandoff& handoff, const std::vector<Label>& labels) {
  return dump(nlohmann::json{{"action", "discover"},
                             {"classification_id", handoff.classification_id},
                             {"image", b64::encode(handoff.image)},
                             {"labels", label_entries(labels)}});
}

// Writes the judgement with the Qiv classifier id; blocking.
Result<bool> apply_judgement(db::Database& db, const QivJudgement& judgement,
                             const std::vector<LabelProposal>& proposals) {
  // The answer holds what was chosen, while `judged_label_ids` below gets the run's whole
  // snapshot, so that labels judged but not chosen are known too.
  ClassificationAnswer answer{judgement.observation, judgement.label_names, judgement.label_ids};
  return apply_classification_result(
      db, ApplyRequest{.asset_id = judgement.asset_id,
                       .expected_revision = judgement.expected_revision,
                       .answer = answer,
                       .record_observation = judgement.record_observation,
                       .judged_label_ids = judgement.snapshot_label_ids,
                       .classifier_id = kCloudClassifierId,
                       .proposals = proposals});
}

}  // namespace

std::string_view discovery_instruction() {
  return {qv_discovery_instruction_begin,
          static_cast<std::size_t>(qv_discovery_instruction_end - qv_discovery_instruction_begin)};
}

namespace {

nlohmann::json label_entries(const std::vector<Label>& labels) {
  nlohmann::json entries = nlohmann::json::array();
  for (const Label& l : labels) {
    // nlohmann's default object sorts its keys, so the output order is alphabetical whatever order
    // is written here.
    entries.push_back(
        {{"definition", l.description}, {"enabled", l.enabled}, {"id", l.id}, {"name", l.name}});
  }
  return entries;
}

}  // namespace

std::string discovery_label_entries(const std::vector<Label>& labels) {
  return dump(label_entries(labels));
}

std::string discovery_prompt(const std::vector<Label>& labels) {
  return std::string(discovery_instruction()) + "\n当前完整词表（JSON）：" +
         discovery_label_entries(labels);
}

// Both parameters are taken by value so that they live in the coroutine frame across suspensions;
// the lambdas below refer to them. `context.db` and `context.stop` must not be null, and the flag
// must outlive the coroutine, since only a plain pointer to it is held.
boost::asio::awaitable<std::optional<std::string>> cloud_discover_labels(QivJudgement judgement,
                                                                         DiscoveryContext context) {
  db::Database& db = *context.db;
  const std::atomic<bool>& stop = *context.stop;
  std::vector<LabelProposal> proposals;
  if (judgement.needs_discovery) {
    auto revision = co_await run_blocking([&] { return read_classification_revision(db); });
    if (!revision) co_return error_text(revision.error());
    // An early exit that spares a cloud call whose answer could no longer be applied.
    if (*revision != judgement.expected_revision) {
      co_return std::string("标签已被人工修改，请重试此素材");
    }
    // The same list goes into the request and into the reply check, so the answer is judged
    // against what the cloud was shown.
    auto labels = co_await run_blocking([&] { return list_classification_labels(db); });
    if (!labels) co_return error_text(labels.error());

    std::string reply_text;
    if (judgement.discovery) {
      const DiscoveryHandoff& handoff = *judgement.discovery;
      auto post = post_qiv_proxy_unless(handoff.connection, discover_body(handoff, *labels), stop);
      auto reply = co_await std::move(post);
      if (!reply) co_return std::move(reply.error());
      // Turned back into text so that this transport shares the parser with the other one.
      reply_text = reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      if (!context.understand) co_return std::string("Cloud 分类服务未就绪");
      auto thumb =
          co_await run_blocking([&] { return read_asset_thumb_path(db, judgement.asset_id); });
      if (!thumb) co_return error_text(thumb.error());
      if (!*thumb) co_return std::string("图片已删除或缺少缩略图");
      std::string prompt = discovery_prompt(*labels);
      // Counted in UTF-16 units, not bytes: "猫" is 1 unit but 3 bytes in UTF-8, and a character
      // beyond the basic plane is 2. Exactly 20,000 units still pass.
      if (text::utf16_length(prompt) > kMaxInstructionUnits) {
        co_return std::string("已有标签及说明过长，超出 Cloud 分类指令限制；请精简标签说明后重试");
      }
      std::filesystem::path image(**thumb);
      auto ask = context.understand->understand(std::move(prompt), std::move(image));
      auto race = unless_stopped(std::move(ask), stop);
      auto answer = co_await std::move(race);
      // Two layers: an empty `answer` means the stop flag won the race, an error inside it means
      // the provider failed, and `**answer` is the text.
      if (!answer) co_return std::string(kStopped);
      if (!*answer) co_return "Cloud 补标签失败：" + format_app_error(answer->error());
      reply_text = std::move(**answer);
    }
    auto outcome = parse_discovery_reply(reply_text, *labels);
    if (!outcome) co_return std::move(outcome.error());
    judgement.label_ids.insert(judgement.label_ids.end(), outcome->label_ids.begin(),
                               outcome->label_ids.end());
    // Replaces the judge's own observation, also when the cloud could not decide; then no labels
    // are added and the evidence is "无法判断".
    judgement.observation = std::move(outcome->evidence);
    for (LabelProposal& p : outcome->proposals) {
      // The name is copied before the proposal is moved: it is needed both among the answer's
      // names and in the proposal itself.
      judgement.label_names.push_back(p.name);
      proposals.push_back(std::move(p));
    }
  }
  // Last look at the flag before the write; a stop that comes later does not hold the write back.
  if (stop.load()) co_return std::string(kStopped);
  auto applied = co_await run_blocking([&] { return apply_judgement(db, judgement, proposals); });
  if (!applied) co_return error_text(applied.error());
  if (!*applied) co_return std::string("标签已被人工修改，已忽略旧结果；请重试此素材");
  co_return std::nullopt;
}

boost::asio::awaitable<std::pair<std::string, std::optional<std::string>>> cloud_discovery_task(
    QivJudgement judgement, DiscoveryContext context) {
  // Copied first, because the next line moves the judgement away and the note must still be paired
  // with its asset.
  std::string asset_id = judgement.asset_id;
  auto discover = cloud_discover_labels(std::move(judgement), std::move(context));
  auto note = co_await std::move(discover);
  co_return std::make_pair(std::move(asset_id), std::move(note));
}

}  // namespace qv::core::labels::cloud
