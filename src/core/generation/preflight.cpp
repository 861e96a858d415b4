/*
 * Turns a validated request into what a provider is sent: resolved reference paths, ratio, prompt
 * text and request key. The references are resolved first, then, for a request that continues a
 * session, merged with that session's last outputs, and only then are the ratio, the note and the
 * prompt derived, because all three depend on the final list. This part blocks on the database and
 * may probe an image file. The coroutine at the end runs afterwards and checks the finished
 * references, by engine for videos and by file extension for images.
 */
#include "core/generation/preflight.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <unordered_set>

#include "core/file_workspace/external_files.h"
#include "core/generation/diagnostics.h"
#include "core/generation/session_context.h"
#include "media/probe.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::core::generation {
namespace {

using OptText = std::optional<std::string>;

// The cap on a merged list only; references that are not merged with earlier outputs are not cut
// here.
constexpr std::size_t kMaxMerged = 10;

struct StandardRatio {
  std::string_view text;
  int a;
  int b;
};
// The order matters on a tie: the search replaces its best only for a strictly smaller distance,
// so the earlier entry wins.
constexpr StandardRatio kStandardRatios[] = {{"1:1", 1, 1},  {"3:4", 3, 4}, {"4:3", 4, 3},
                                             {"2:3", 2, 3},  {"3:2", 3, 2}, {"16:9", 16, 9},
                                             {"9:16", 9, 16}};

auto lg() { return log::logger("codex::generation"); }

// A continuation counts as Codex when its id is one the Codex provider runs or records.
bool is_codex_id(const ProviderTraits& codex, const OptText& id) {
  // An absent id is not Codex here; a request without a provider is counted as Codex by the
  // callers themselves.
  return id && codex.names_or_records(*id);
}

OptText trimmed(const OptText& text) {
  if (!text) return std::nullopt;
  const auto t = text::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_video_path(const std::string& path) {
  // Goes by the name alone, without opening the file. The extension comes with its dot, so
  // "clip.mp4" is looked up as "mp4", and a bare trailing dot is no extension.
  const auto ext = std::filesystem::path(path).extension().string();
  return ext.size() > 1 && media::is_video_extension(std::string_view(ext).substr(1));
}

struct Resolved {
  std::vector<std::string> references;
  // Store path → node id of the chosen references that named one.
  std::map<std::string, std::string> node_of;
  // Tells "no ids sent" from "ids sent, some or all null": the first leaves the prepared id list
  // empty, the second gives it one entry per reference.
  bool node_ids_given = false;
};

Result<Resolved> resolve_references(db::Database& db, const std::string& attempt_id,
                                    const CreateImageArgs& a) {
  QV_TRY(advance_generation_diagnostic_phase(db, attempt_id, a.job_id, "reference_resolution",
                                             std::nullopt));
  Resolved r;
  r.references = QV_TRY(file_workspace::resolve_reference_paths(db, a.reference_images));
  if (a.reference_node_ids && !a.reference_node_ids->empty()) {
    const auto& ids = *a.reference_node_ids;
    // Ids and paths are paired by index, so unequal counts would attach nodes to the wrong images.
    if (ids.size() != r.references.size()) {
      return fail(other_error("参考图与画板节点定位数量不一致，请重新选择参考图"));
    }
    r.node_ids_given = true;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Keyed by path, so the pairing survives the reordering of a merge. When a path appears
      // twice, the later id that is not null wins.
      if (ids[i]) r.node_of[r.references[i]] = *ids[i];
    }
  }
  return r;
}

// `codex_branch` is separate from `codex_thread` because a Codex continuation may have no thread
// yet; the caller must then clear the provider session instead of keeping the request's.
struct Continuation {
  std::vector<std::string> references;
  bool codex_branch = false;
  OptText codex_thread;
};

Continuation continue_session(const ProviderTraits& codex_engine, const ValidatedRequest& req,
                              const GenerationSessionContext& ctx,
                              std::vector<std::string> chosen) {
  const auto& a = req.args;
  const bool exact = a.exact_references.value_or(false);
  const bool codex = !a.provider || is_codex_id(codex_engine, a.provider);
  Continuation out;
  if (codex) {
    out.codex_branch = true;
    // A session that Codex began is itself the thread to resume; one begun by another provider can
    // only offer the Codex thread found for it, if there is one.
    out.codex_thread =
        is_codex_id(codex_engine, ctx.first_provider) ? a.session_id : ctx.codex_thread;
    // The last outputs are handed over only when the latest turn was not Codex's, an unknown
    // provider included. A request for exact references never gets them added.
    if (!exact && !is_codex_id(codex_engine, ctx.latest_provider) && !ctx.last_outputs.empty()) {
      lg()->info("gen: codex 续轮交接最新产出图 job={} session={} last_provider={}", a.job_id,
                 *a.session_id, ctx.latest_provider.value_or("none"));
      chosen = merge_continuation(ctx.last_outputs, chosen);
    }
  } else if (!exact && !ctx.last_outputs.empty()) {
    lg()->info("gen: 续轮合并上一轮产出图 job={} session={} last={} picked={}", a.job_id,
               *a.session_id, ctx.last_outputs.size(), chosen.size());
    chosen = merge_continuation(ctx.last_outputs, chosen);
  }
  out.references = std::move(chosen);
  return out;
}

// True only when `session_id` is set; the continuation code dereferences it on the strength of
// this check.
bool continues_session(const ProviderTraits& codex, const ValidatedRequest& req) {
  if (req.video() || !req.args.session_id) return false;
  const auto& p = req.args.provider;
  return !p || is_codex_id(codex, p) || req.classes.dreamina || req.classes.cloud;
}

OptText choose_ratio(const ValidatedRequest& req, const std::vector<std::string>& refs) {
  const auto given = trimmed(req.args.ratio);
  if (req.video()) {
    const auto& options = req.args.video_options;
    // These two kinds get no ratio even when the request names one; other videos fall back to
    // 16:9.
    if (options && (options->kind == "frames2video" || options->kind == "image2video")) {
      return std::nullopt;
    }
    return given ? given : OptText("16:9");
  }
  if (given) return given;
  // An image request led by a video is refused further on; probing it could take seconds.
  if (refs.empty() || is_video_path(refs.front())) return std::nullopt;
  // An image request without a ratio takes it from its first reference, which after a merge is the
  // latest output. A file that cannot be probed leaves the ratio open and is no error.
  auto meta = media::probe_media(refs.front());
  if (!meta) return std::nullopt;
  return nearest_standard_ratio(meta->width, meta->height);
}

// The asset names of the references under one hold of the lock; nothing when any read fails.
OptText note_for(db::Database& db, const std::vector<std::string>& refs) {
  if (refs.size() < 2) return std::nullopt;
  std::vector<OptText> names;
  {
    auto conn = db.lock();
    for (const auto& path : refs) {
      auto name = asset_name_by_store_path(conn, path);
      if (!name) return std::nullopt;
      names.push_back(std::move(*name));
    }
  }
  return reference_note(names);
}

// Ratio, note, prompt and request record, then the "preflight" phase.
Result<PreparedGeneration> assemble(db::Database& db, const std::string& attempt_id,
                                    const ValidatedRequest& req, PreparedGeneration p) {
  const auto& a = req.args;
  p.ratio = choose_ratio(req, p.references);
  const auto note = note_for(db, p.references);
  // The long instruction, with the ratio in words, goes only to a Codex run that starts a new
  // thread; a resumed thread gets the applied prompt and the note.
  p.provider_prompt =
      provider_prompt(req.classes.codex && !p.codex_thread, p.ratio, note, req.applied_prompt);
  auto& r = p.provider_request;
  r.prompt = p.provider_prompt;
  r.references = p.references;
  r.ratio = p.ratio;
  r.request_key = provider_request_key(req.classes.seedance, a.job_id, req.turn_key);
  if (req.count >= 2) r.count = req.count;
  if (req.transparent) r.transparent = true;
  QV_TRY(advance_generation_diagnostic_phase(db, attempt_id, a.job_id, "preflight", p.references));
  return p;
}

Result<PreparedGeneration> prepare_references_unguarded(db::Database& db,
                                                        const ProviderTable& providers,
                                                        const std::string& attempt_id,
                                                        const ValidatedRequest& req) {
  const auto& a = req.args;
  const auto& codex = providers.of(EngineKind::kCodex);
  auto resolved = QV_TRY(resolve_references(db, attempt_id, a));
  PreparedGeneration p;
  p.provider_session = a.session_id;
  if (continues_session(codex, req)) {
    const auto context = find_codex_thread(db, *a.session_id);
    auto c = continue_session(codex, req, context, std::move(resolved.references));
    resolved.references = std::move(c.references);
    if (c.codex_branch) {
      p.codex_thread = c.codex_thread;
      p.provider_session = c.codex_thread;
    }
  }
  p.references = std::move(resolved.references);
  // Lines the ids up with the final list. With outputs [o] and chosen [a, b] under ids [n, null],
  // the references become [o, a, b] and the ids [none, n, none].
  if (resolved.node_ids_given) {
    for (const auto& path : p.references) {
      const auto it = resolved.node_of.find(path);
      p.reference_node_ids.push_back(it == resolved.node_of.end() ? OptText() : it->second);
    }
  }
  return assemble(db, attempt_id, req, std::move(p));
}

}  // namespace

std::vector<std::string> standard_ratios() {
  std::vector<std::string> out;
  for (const auto& r : kStandardRatios) out.emplace_back(r.text);
  return out;
}

std::optional<std::string> nearest_standard_ratio(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return std::nullopt;
  // Distances are taken between logarithms, so 2:1 and 1:2 lie equally far from 1:1. For 1000×1250
  // the target is about -0.22; 3:4 is at about -0.29, nearer than 1:1 at 0, so "3:4" is chosen.
  const double target = std::log(static_cast<double>(width) / static_cast<double>(height));
  const StandardRatio* best = nullptr;
  double best_distance = 0;
  for (const auto& r : kStandardRatios) {
    const double d = std::abs(std::log(static_cast<double>(r.a) / r.b) - target);
    if (!best || d < best_distance) {
      best = &r;
      best_distance = d;
    }
  }
  return std::string(best->text);
}

// Outputs come first and duplicates keep their first place, so the chosen references are what the
// cap cuts: 8 outputs and 5 new choices give the 8 outputs and the first 2 choices.
std::vector<std::string> merge_continuation(std::span<const std::string> outputs,
                                            std::span<const std::string> chosen) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&outputs, &chosen}) {
    for (const auto& path : *list) {
      if (out.size() == kMaxMerged) return out;
      if (seen.insert(path).second) out.push_back(path);
    }
  }
  return out;
}

// Numbers count from 1 and a missing name still takes its place: "猫" and an absent name read "第 1
// 张 = 猫、第 2 张 = 未命名". A single reference needs no note.
std::optional<std::string> reference_note(std::span<const std::optional<std::string>> names) {
  if (names.size() < 2) return std::nullopt;
  std::string note = "参考图按顺序：";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) note += "、";
    note += "第 " + std::to_string(i + 1) + " 张 = " + names[i].value_or("未命名");
  }
  note += "（提示词中的 @名字 按此对应）";
  return note;
}

std::string provider_prompt(bool codex_new_thread, const std::optional<std::string>& ratio,
                            const std::optional<std::string>& note,
                            std::string_view applied_prompt) {
  std::string out;
  if (codex_new_thread) {
    out =
        "请使用图像生成工具，根据以下提示词和参考图生成图片（张数完全以提示词要求为准；"
        "提示词未指定张数时生成一张";
    if (const auto r = trimmed(ratio)) out += "；画面比例为 " + *r;
    out += "）。";
    if (note) out += *note + "。";
    out += "\n\n";
    out += applied_prompt;
    return out;
  }
  out = applied_prompt;
  if (note) out += "\n\n（" + *note + "。）";
  return out;
}

// Built from the ids alone, so the same job and turn give the same key: job "j1" with turn "t1" is
// "video-j1-t1" for Seedance and "j1" otherwise.
std::string provider_request_key(bool seedance, std::string_view job_id,
                                 std::string_view turn_key) {
  if (!seedance) return std::string(job_id);
  return "video-" + std::string(job_id) + "-" + std::string(turn_key);
}

Result<PreparedGeneration> prepare_references(db::Database& db, const ProviderTable& providers,
                                              const std::string& attempt_id,
                                              const ValidatedRequest& req) {
  // The preflight touches files and paths, whose library calls may throw; a standard exception
  // becomes an ordinary failed result here.
  try {
    return prepare_references_unguarded(db, providers, attempt_id, req);
  } catch (const std::exception& e) {
    return fail(other_error(e.what()));
  }
}

// The arguments are held by reference across the awaits, so the caller must keep all three alive
// until the coroutine ends.
boost::asio::awaitable<Result<void>> check_references(const ValidatedRequest& req,
                                                      const PreparedGeneration& p,
                                                      ReferenceChecks& checks) {
  if (req.video()) {
    // Validation lets no video request through without its options.
    if (!req.args.video_options) co_return Result<void>{};
    if (req.classes.seedance) {
      co_return co_await checks.validate_seedance_references(p.provider_request,
                                                             *req.args.video_options);
    }
    if (req.classes.dreamina_own_id) {
      co_return co_await checks.check_reference_videos(p.provider_request, *req.args.video_options);
    }
    co_return Result<void>{};
  }
  // Looks at the whole final list, so a video merged in from the session's last outputs is refused
  // just like a chosen one.
  for (const auto& path : p.references) {
    if (is_video_path(path)) {
      co_return fail(other_error(kVideoReferenceInImageText));
    }
  }
  co_return Result<void>{};
}

}  // namespace qv::core::generation
