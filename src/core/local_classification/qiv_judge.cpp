/*
 * Judges a picture with a single hosted request and turns the reply into a judgement the run can
 * store. The picture is prepared first, then the current labels are matched against the snapshot,
 * their example pictures are loaded, and everything is posted together. The reply passes through
 * validation and selection, is shown in the progress entry, and only then becomes either an error
 * or a judgement. Labels are tied to the answer by position alone, so the filtered label list and
 * the list sent must keep the same order and length. Failures travel as texts in the expected
 * results.
 */
#include "core/local_classification/qiv_judge.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/labels/cloud/judging_image.h"
#include "core/labels/cloud/qiv_choice.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "support/ids.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

namespace lc = labels::cloud;
using Judged = std::expected<lc::QivJudgement, std::string>;

// Returns a pointer into `reply`, valid only while the reply lives and isn't changed. A missing or
// wrongly shaped level gives nullptr, which is handed to the validation as it is, so a malformed
// reply fails there and not here.
const nlohmann::ordered_json* labels_answer(const nlohmann::ordered_json& reply) {
  if (!reply.is_object()) return nullptr;
  auto answers = reply.find("answers");
  if (answers == reply.end() || !answers->is_object()) return nullptr;
  auto labels = answers->find("labels");
  if (labels == answers->end()) return nullptr;
  return &*labels;
}

// Serves both outcomes: a valid choice fills the confidence and the no-match flag, a rejected one
// fills the error and leaves those two at their defaults. The raw reply is attached in either
// case.
QivReport progress_report(std::string model, const std::vector<lc::QivCandidate>& candidates,
                          const std::expected<lc::QivChoice, std::string>& choice,
                          bool no_label_kept, const nlohmann::ordered_json& reply) {
  QivReport report;
  report.model = std::move(model);
  for (const auto& c : candidates) {
    report.labels.push_back(QivLabelScore{c.key, c.name, c.description, c.probability, c.selected});
  }
  if (choice) {
    report.confidence = choice->confidence;
    report.no_match = no_label_kept;
  } else {
    report.error = choice.error();
  }
  report.response = reply;
  return report;
}

// Built outside the coroutines: GCC 12 mishandles aggregates with default member initialisers
// constructed inside one.
lc::JudgeExample judge_example(std::string jpeg, bool positive) {
  lc::JudgeExample e;
  e.jpeg = std::move(jpeg);
  e.positive = positive;
  return e;
}

// Leaves the examples empty; the caller adds them once each picture has been loaded.
lc::JudgedLabel judged_label(const labels::Label& label) {
  lc::JudgedLabel l;
  l.name = label.name;
  l.description = label.description;
  return l;
}

// Steps after the answer was checked: the kept ids, the reduced predictions and the hand-off.
Judged make_judgement(QivJudgeInput& input, const std::vector<labels::Label>& kept_labels,
                      const std::vector<std::size_t>& kept,
                      const std::vector<lc::QivCandidate>& candidates,
                      std::optional<std::string> classification_id) {
  lc::QivJudgement judgement;
  // `kept` holds positions in `kept_labels`, so {2, 0} yields the id of the third label and then
  // that of the first. The search keeps an id from being entered twice while preserving that
  // order.
  for (std::size_t i : kept) {
    const std::string& id = kept_labels[i].id;
    if (std::find(judgement.label_ids.begin(), judgement.label_ids.end(), id) ==
        judgement.label_ids.end()) {
      judgement.label_ids.push_back(id);
    }
  }
  if (!classification_id) return std::unexpected(std::string("Cloud 分类缺少请求凭据"));
  judgement.asset_id = input.asset_id;
  // Taken from the whole snapshot, including labels that were left out of the request because they
  // have since been disabled or removed.
  for (const labels::Label& label : input.labels) judgement.snapshot_label_ids.push_back(label.id);
  for (const auto& c : candidates) {
    // A prediction needs both values, so candidates lacking either are left out of the stored
    // result, though the progress report still lists them.
    if (c.probability && c.selected) {
      labels::LabelPrediction p;
      p.key = c.key;
      p.name = c.name;
      p.probability = *c.probability;
      p.selected = *c.selected;
      judgement.predictions.push_back(std::move(p));
    }
  }
  lc::DiscoveryHandoff handoff;
  handoff.connection = *input.connection;
  handoff.classification_id = std::move(*classification_id);
  handoff.image = std::move(input.image);
  judgement.discovery = std::move(handoff);
  judgement.expected_revision = input.expected_revision;
  judgement.record_observation = input.allow_discovery;
  // True only if no label was kept and discovery is allowed; one kept label is enough to make it
  // false.
  judgement.needs_discovery = judgement.label_ids.empty() && input.allow_discovery;
  return judgement;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> load_asset_image_for_judging(
    std::shared_ptr<db::Database> db, std::shared_ptr<const assets::LibraryPaths> paths,
    std::string asset_id) {
  auto thumb = co_await run_blocking([&] { return labels::read_asset_thumb_path(*db, asset_id); });
  if (!thumb) co_return std::unexpected(format_app_error(thumb.error()));
  // The read has two levels: the outer error is a failed database read, the empty inner value an
  // asset without a thumbnail path. They give different texts.
  if (!*thumb) co_return std::unexpected(std::string(kNoThumbnail));
  const std::filesystem::path root = paths->root;
  const std::filesystem::path path(**thumb);
  // The preparation reports failure by throwing; the handler turns that into the error text
  // callers expect.
  try {
    auto prepare = [&] { return lc::prepare_judging_image(root, path); };
    auto task = run_blocking(std::move(prepare));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

// The input is taken by value so that the coroutine frame owns it and the references below stay
// valid across every suspension. `connection` is a plain pointer, so the caller must keep its
// target alive until the call ends.
asio::awaitable<Judged> qiv_choice_classify(QivJudgeInput input) {
  LocalClassifier& classifier = *input.classifier;
  db::Database& db = *input.database;
  auto listed = co_await run_blocking([&] { return labels::list_classification_labels(db); });
  if (!listed) co_return std::unexpected(format_app_error(listed.error()));
  std::vector<labels::Label> kept_labels;
  for (labels::Label& label : *listed) {
    const bool in_snapshot = std::any_of(input.labels.begin(), input.labels.end(),
                                         [&](const labels::Label& s) { return s.id == label.id; });
    // A label must be enabled now and also belong to the snapshot. With A, B and C in the
    // snapshot, B disabled since and D newly added, A and C are judged. Their names and
    // descriptions are the ones just read, not the snapshot's.
    if (label.enabled && in_snapshot) kept_labels.push_back(std::move(label));
  }

  std::vector<lc::JudgedLabel> judged;
  judged.reserve(kept_labels.size());
  // Adds exactly one entry per kept label, in order, even if it has no examples; the positions in
  // the answer rely on this. An example that can't be loaded ends the whole judgement, not just
  // its label.
  for (const labels::Label& label : kept_labels) {
    if (classifier.stop_requested.load()) co_return std::unexpected(std::string(lc::kStopped));
    auto examples = co_await run_blocking(
        [&] { return labels::pick_label_examples(db, label.id, input.asset_id); });
    if (!examples) co_return std::unexpected(format_app_error(examples.error()));
    lc::JudgedLabel entry = judged_label(label);
    for (const labels::LabelExample& example : *examples) {
      auto load =
          load_asset_image_for_judging(input.database, input.library_paths, example.asset_id);
      auto jpeg = co_await std::move(load);
      if (!jpeg) co_return std::unexpected(std::move(jpeg.error()));
      entry.examples.push_back(judge_example(std::move(*jpeg), example.positive));
    }
    judged.push_back(std::move(entry));
  }
  const std::size_t n = judged.size();
  if (n > lc::kMaxJudgedLabels) co_return std::unexpected(std::string(lc::kTooManyLabels));

  std::string body;
  {
    // The inner block destroys the request object before the wait for the network, leaving only
    // the body, which is moved into the post.
    const lc::QivJudgeRequest request = lc::build_qiv_judge_request(input.image, judged);
    body = lc::qiv_judge_body(request, input.allow_discovery, ids::new_ulid());
  }
  auto post =
      lc::post_qiv_proxy_unless(*input.connection, std::move(body), classifier.stop_requested);
  auto reply = co_await std::move(post);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // A rejected answer isn't returned at once: `kept` stays empty, and the report below must first
  // show the reply and the error.
  const auto choice = lc::validate_qiv_choice(labels_answer(*reply), n);
  std::vector<std::size_t> kept;
  if (choice) kept = lc::select_qiv_labels(choice->probabilities, n);
  // A missing id is not an error yet; make_judgement rejects it after the report has been
  // published.
  std::optional<std::string> classification_id;
  if (reply->is_object() && reply->contains("classification_id") &&
      (*reply)["classification_id"].is_string()) {
    classification_id = (*reply)["classification_id"].get<std::string>();
  }
  const auto candidates = lc::qiv_candidates(judged, choice ? &*choice : nullptr, kept);
  std::string model(lc::kQivModel);
  if (reply->is_object() && reply->contains("model") && (*reply)["model"].is_string()) {
    model = (*reply)["model"].get<std::string>();
  }

  QivReport report = progress_report(model, candidates, choice, kept.empty(), *reply);
  classifier.status().with([&](ClassifierStatus& s) {
    if (s.qiv_progress && s.qiv_progress->asset.id == input.asset_id) {
      s.qiv_progress->report = std::move(report);
      s.qiv_progress->message = std::string(kQivReportMessage);
    }
  });
  if (!choice) co_return std::unexpected(choice.error());

  co_return make_judgement(input, kept_labels, kept, candidates, std::move(classification_id));
}

// The picture is loaded before `input` is moved into the judging call, since the load needs its
// database, paths and asset id.
asio::awaitable<Judged> qiv_classify_asset(QivJudgeInput input) {
  auto load = load_asset_image_for_judging(input.database, input.library_paths, input.asset_id);
  auto image = co_await std::move(load);
  if (!image) co_return std::unexpected(std::move(image.error()));
  input.image = std::move(*image);
  auto judge = qiv_choice_classify(std::move(input));
  co_return co_await std::move(judge);
}

}  // namespace qv::core::local_classification
