#include "core/labels/cloud/discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/labels/cloud/stop_race.h"
#include "support/base64.h"
#include "support/runtime.h"
#include "support/unicode.h"

extern "C" const char qv_discovery_instruction_begin[];
extern "C" const char qv_discovery_instruction_end[];

namespace qv::core::labels::cloud {

namespace {

constexpr std::string_view kInvalidReply = "Cloud 分类未返回有效的已有匹配、新类别或无法判断 JSON";
constexpr std::string_view kUndetermined = "无法判断";
constexpr std::string_view kFence = "```";
constexpr std::size_t kMaxBoundaryScalars = 600;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view strip_fences(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  std::string_view rest;
  if (trimmed.size() > 6 && trimmed.starts_with("```json")) {
    rest = trimmed.substr(7);
  } else if (trimmed.starts_with(kFence)) {
    rest = trimmed.substr(3);
  } else {
    return trimmed;
  }
  rest = text::trim_white_space(rest);
  if (rest.size() >= 3 && rest.ends_with(kFence)) {
    return text::trim_white_space(rest.substr(0, rest.size() - 3));
  }
  return trimmed;
}

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

const nlohmann::json* string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

std::expected<DiscoveryOutcome, std::string> matched(const nlohmann::json& reply,
                                                     const std::vector<Label>& labels) {
  auto ids = reply.find("label_ids");
  if (ids == reply.end() || !ids->is_array()) return std::unexpected(std::string(kInvalidReply));
  for (const auto& id : *ids) {
    if (!id.is_string()) return std::unexpected(std::string(kInvalidReply));
  }
  if (ids->empty() || ids->size() > 4) {
    return std::unexpected(std::string("Cloud 已有标签匹配数量须为 1–4 个"));
  }
  DiscoveryOutcome out;
  for (const auto& value : *ids) {
    const auto id = value.get<std::string>();
    const bool known = std::any_of(labels.begin(), labels.end(),
                                   [&](const Label& l) { return l.enabled && l.id == id; });
    if (!known) return std::unexpected(std::string("Cloud 选择了未知或停用标签，此图未写入结果"));
    if (std::find(out.label_ids.begin(), out.label_ids.end(), id) == out.label_ids.end()) {
      out.label_ids.push_back(id);
    }
  }
  out.evidence = dump(
      nlohmann::json{{"label_ids", out.label_ids}, {"source", "cloud"}, {"status", "matched"}});
  return out;
}

std::expected<DiscoveryOutcome, std::string> new_label(const nlohmann::json& reply,
                                                       const std::vector<Label>& labels) {
  auto label = reply.find("label");
  if (label == reply.end() || !label->is_object()) {
    return std::unexpected(std::string(kInvalidReply));
  }
  const auto* name = string_member(*label, "name");
  const auto* definition = string_member(*label, "definition");
  const auto* exclusion = string_member(*label, "exclusion");
  const auto* reason = string_member(*label, "reason");
  if (!name || !definition || !exclusion || !reason) {
    return std::unexpected(std::string(kInvalidReply));
  }
  auto normalized = normalize_label_name(name->get_ref<const std::string&>());
  if (!normalized) return std::unexpected(format_app_error(normalized.error()));
  if (*normalized == kUndetermined || *normalized == "无明显匹配项") {
    return std::unexpected(std::string("Cloud 不能把判断状态创建为标签"));
  }
  for (const Label& l : labels) {
    if (equal_ascii_case(l.name, *normalized)) {
      return std::unexpected(std::string("Cloud 新类别与已有标签同名，应使用已有标签匹配"));
    }
  }
  const auto def = text::trim_white_space(definition->get_ref<const std::string&>());
  const auto exc = text::trim_white_space(exclusion->get_ref<const std::string&>());
  const auto why = text::trim_white_space(reason->get_ref<const std::string&>());
  std::string boundary = std::string(def) + "\n排除：" + std::string(exc);
  if (def.empty() || exc.empty() || text::scalar_count(boundary) > kMaxBoundaryScalars) {
    return std::unexpected(
        std::string("Cloud 新标签必须包含可见特征与排除情况，边界定义不得超过 600 字"));
  }
  if (why.empty() || text::scalar_count(why) > kMaxBoundaryScalars) {
    return std::unexpected(std::string("Cloud 新标签缺少有效的已有类别差异说明"));
  }
  DiscoveryOutcome out;
  out.evidence = dump(nlohmann::json{{"name", *normalized},
                                     {"reason", std::string(why)},
                                     {"source", "cloud"},
                                     {"status", "new_label"}});
  out.proposals.push_back(LabelProposal{std::move(*normalized), std::move(boundary)});
  return out;
}

std::string error_text(const AppError& e) { return format_app_error(e); }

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

std::expected<DiscoveryOutcome, std::string> parse_discovery_reply(
    std::string_view text, const std::vector<Label>& labels) {
  const nlohmann::json reply = nlohmann::json::parse(strip_fences(text), nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) {
    return std::unexpected(std::string(kInvalidReply));
  }
  const auto* status = string_member(reply, "status");
  if (status == nullptr) return std::unexpected(std::string(kInvalidReply));
  if (*status == "matched") return matched(reply, labels);
  if (*status == "new_label") return new_label(reply, labels);
  if (*status == "undetermined") return DiscoveryOutcome{{}, {}, std::string(kUndetermined)};
  return std::unexpected(std::string(kInvalidReply));
}

boost::asio::awaitable<std::optional<std::string>> cloud_discover_labels(QivJudgement judgement,
                                                                         DiscoveryContext context) {
  db::Database& db = *context.db;
  const std::atomic<bool>& stop = *context.stop;
  std::vector<LabelProposal> proposals;
  if (judgement.needs_discovery) {
    auto revision = co_await run_blocking([&] { return read_classification_revision(db); });
    if (!revision) co_return error_text(revision.error());
    if (*revision != judgement.expected_revision) {
      co_return std::string("标签已被人工修改，请重试此素材");
    }
    auto labels = co_await run_blocking([&] { return list_classification_labels(db); });
    if (!labels) co_return error_text(labels.error());

    std::string reply_text;
    if (judgement.discovery) {
      const DiscoveryHandoff& handoff = *judgement.discovery;
      auto post = post_qiv_proxy_unless(handoff.connection, discover_body(handoff, *labels), stop);
      auto reply = co_await std::move(post);
      if (!reply) co_return std::move(reply.error());
      reply_text = reply->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else {
      if (!context.understand) co_return std::string("Cloud 分类服务未就绪");
      auto thumb =
          co_await run_blocking([&] { return read_asset_thumb_path(db, judgement.asset_id); });
      if (!thumb) co_return error_text(thumb.error());
      if (!*thumb) co_return std::string("图片已删除或缺少缩略图");
      std::string prompt = discovery_prompt(*labels);
      if (text::utf16_length(prompt) > kMaxInstructionUnits) {
        co_return std::string("已有标签及说明过长，超出 Cloud 分类指令限制；请精简标签说明后重试");
      }
      std::filesystem::path image(**thumb);
      auto ask = context.understand->understand(std::move(prompt), std::move(image));
      auto race = unless_stopped(std::move(ask), stop);
      auto answer = co_await std::move(race);
      if (!answer) co_return std::string(kStopped);
      if (!*answer) co_return "Cloud 补标签失败：" + format_app_error(answer->error());
      reply_text = std::move(**answer);
    }
    auto outcome = parse_discovery_reply(reply_text, *labels);
    if (!outcome) co_return std::move(outcome.error());
    judgement.label_ids.insert(judgement.label_ids.end(), outcome->label_ids.begin(),
                               outcome->label_ids.end());
    judgement.observation = std::move(outcome->evidence);
    for (LabelProposal& p : outcome->proposals) {
      judgement.label_names.push_back(p.name);
      proposals.push_back(std::move(p));
    }
  }
  if (stop.load()) co_return std::string(kStopped);
  auto applied = co_await run_blocking([&] { return apply_judgement(db, judgement, proposals); });
  if (!applied) co_return error_text(applied.error());
  if (!*applied) co_return std::string("标签已被人工修改，已忽略旧结果；请重试此素材");
  co_return std::nullopt;
}

boost::asio::awaitable<std::pair<std::string, std::optional<std::string>>> cloud_discovery_task(
    QivJudgement judgement, DiscoveryContext context) {
  std::string asset_id = judgement.asset_id;
  auto discover = cloud_discover_labels(std::move(judgement), std::move(context));
  auto note = co_await std::move(discover);
  co_return std::make_pair(std::move(asset_id), std::move(note));
}

}  // namespace qv::core::labels::cloud
