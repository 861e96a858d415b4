/*
 * Classifies the assets of a run one after another with the local model and, when available, a
 * vector model. `LocalPipeline::begin` creates a `LocalJob`; its `classify` prepares the handles,
 * runs `asset_loop` and shuts the server down. For each asset the loop publishes the status and
 * awaits `classify_asset_locally`, whose empty note means the result was written and whose text
 * marks that asset as failed without ending the run. The label revision read at the start of an
 * asset goes along with the write, so an answer based on outdated labels can be refused.
 */
#include "core/local_classification/local_pipeline.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/assets/asset.h"
#include "core/events.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/local_classification/local_model_chat.h"
#include "core/local_classification/local_model_image.h"
#include "core/local_classification/local_preparation.h"
#include "core/local_classification/vector/embeddings.h"
#include "support/exception_what.h"
#include "support/runtime.h"

namespace qv::core::local_classification {

namespace {

using Note = std::optional<std::string>;

constexpr std::string_view kLabelGone = "标签已停用或删除";
constexpr std::string_view kExampleGone = "示例素材已删除或缺少缩略图";
constexpr std::string_view kRevisionMoved = "标签已被人工修改，已忽略旧结果；请重试此素材";

// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // One SipHash round. Additions are meant to wrap modulo 2^64, and the order of the steps is part
  // of the hash: reordering them changes the keys that `labels_for_naming` sorts by.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Puts the bytes together from the highest down, so the result does not depend on the host's byte
// order: 01 02 followed by zeros gives 0x0201.
std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Keeps the construction of this aggregate out of the calling coroutine, as
// `single_label_question` does for the retry.
ChatQuestion question(std::string target, std::vector<labels::Label> shown,
                      std::vector<ExampleImage> examples, bool propose) {
  ChatQuestion q;
  q.target = std::move(target);
  q.labels = std::move(shown);
  q.examples = std::move(examples);
  q.propose = propose;
  return q;
}

// `took_up_all` false without an error stands for a run that was interrupted; with an error, for
// one that could not go on.
PipelineOutcome outcome(bool took_up_all, std::optional<std::string> error) {
  PipelineOutcome out;
  out.took_up_all = took_up_all;
  out.error = std::move(error);
  return out;
}

// Runs `f` on the blocking pool; a failed task becomes its text.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> guarded_blocking(F f) {
  // What `f` returns is passed through as the value, so when `f` reports failures itself the
  // caller has two layers to check: the thrown error outside, the returned one inside.
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (...) {
    co_return std::unexpected(exception_what(std::current_exception()).value_or("unknown failure"));
  }
}

class LocalJob final : public PipelineJob {
 public:
  explicit LocalJob(std::shared_ptr<LocalModelRuntime> runtime) : runtime_(std::move(runtime)) {}
  boost::asio::awaitable<PipelineOutcome> classify(PipelineRun& run) override;

 private:
  boost::asio::awaitable<PipelineOutcome> asset_loop(PipelineRun& run);
  boost::asio::awaitable<Note> classify_asset_locally(const PipelineRun& run,
                                                      const std::string& asset_id);
  // The embedding of the asset's (or example's) thumbnail; `missing` when it has none.
  boost::asio::awaitable<std::expected<vector::Embedding, std::string>> embedding_of(
      const PipelineRun& run, const std::string& asset_id, std::string_view missing);

  std::shared_ptr<LocalModelRuntime> runtime_;
  // Filled by `classify` for the length of one run. `vector` may be empty; labels are then judged
  // by the chat model from the example pictures.
  LocalClassifierHandles handles_;
};

boost::asio::awaitable<PipelineOutcome> LocalJob::classify(PipelineRun& run) {
  auto prepared = co_await prepare_local_classifier(run.env, *runtime_);
  // No asset has been touched at this point, and no server was handed over that would need
  // shutting down.
  if (!prepared) co_return outcome(false, std::move(prepared.error()));
  handles_ = std::move(*prepared);
  PipelineOutcome out = co_await asset_loop(run);
  // Also reached after a stop, because `asset_loop` returns its outcome normally. Waiting here
  // lets the server process end before its handle is dropped.
  co_await handles_.server->shut_down();
  handles_.server.reset();
  handles_.vector.reset();
  co_return out;
}

boost::asio::awaitable<PipelineOutcome> LocalJob::asset_loop(PipelineRun& run) {
  LocalClassifier& classifier = *run.env.classifier;
  ClassifierEvents& events = *run.env.events;
  db::Database& db = *run.env.db;
  for (std::size_t i = 0; i < run.asset_ids.size(); ++i) {
    const std::string& asset_id = run.asset_ids[i];
    const std::uint64_t position = i + 1;
    // Read before each asset, so an automatic run gives way to explorer analyses between assets; a
    // run that is not automatic ignores them.
    if (run.automatic && classifier.explorer_analyses.load() != 0) {
      co_return outcome(false, std::nullopt);
    }
    if (classifier.stop_requested.load()) co_return outcome(false, std::nullopt);
    auto asset = co_await run_blocking([&] { return assets::get_asset(db, asset_id); });
    const StatusAsset shown = status_asset(asset_id, asset, position);
    publish(classifier, events, [&](ClassifierStatus& s) {
      s.phase = "classifying";
      s.message = "正在识别素材";
      s.current_asset = shown;
      s.qiv_progress.reset();
    });

    Note note = co_await classify_asset_locally(run, asset_id);

    publish(classifier, events, [&](ClassifierStatus& s) {
      s.current_asset.reset();
      // Counts assets dealt with, failed ones included; `failed` below is the part of them that
      // got a note.
      s.done = position;
      if (note) {
        s.failed += 1;
        s.message = *note;
        s.last_error = *note;
      }
    });
    // Only a written result is saved to the folder record or, without one, announced as an asset
    // change.
    if (!note) {
      if (const auto& record = run.request.folder_record) {
        auto failed = co_await guarded_blocking([&] { return record->save(); });
        // `save` can fail by returning a text or by throwing; both end up in `error`.
        std::optional<std::string> error = failed ? std::move(*failed) : std::move(failed.error());
        if (error) {
          PipelineOutcome out = outcome(false, std::move(error));
          // Sets this failure apart from others for the caller. It ends the run, unlike a failed
          // asset, and the remaining assets are not taken up.
          out.folder_record_failed = true;
          co_return out;
        }
      } else {
        announce(events, events::kAssetsChanged);
      }
    }
    // The last use of `note`, which is moved away here.
    co_await run_blocking(
        [&] { collect_pipeline_results(classifier, db, asset_id, std::move(note)); });
    publish(classifier, events, [](ClassifierStatus&) {});
  }
  co_return outcome(true, std::nullopt);
}

boost::asio::awaitable<std::expected<vector::Embedding, std::string>> LocalJob::embedding_of(
    const PipelineRun& run, const std::string& asset_id, std::string_view missing) {
  // `missing` lets the caller choose the text for an absent thumbnail: `kNoThumbnail` for the
  // asset itself, `kExampleGone` for an example.
  db::Database& db = *run.env.db;
  auto thumb = co_await run_blocking([&] { return labels::read_asset_thumb_path(db, asset_id); });
  if (!thumb) co_return std::unexpected(format_app_error(thumb.error()));
  if (!*thumb) co_return std::unexpected(std::string(missing));
  vector::VectorModel& model = *handles_.vector;
  const std::filesystem::path path = **thumb;
  auto embedded = co_await guarded_blocking([&]() -> std::expected<vector::Embedding, std::string> {
    auto e = vector::image_embedding(model, asset_id, path);
    if (!e) return std::unexpected(std::move(e.error()));
    return **e;
  });
  // Handles an exception only; an error that `image_embedding` returned is still inside
  // `*embedded` and is passed on by the next line.
  if (!embedded) co_return std::unexpected(std::move(embedded.error()));
  co_return std::move(*embedded);
}

boost::asio::awaitable<Note> LocalJob::classify_asset_locally(const PipelineRun& run,
                                                              const std::string& asset_id) {
  LocalClassifier& classifier = *run.env.classifier;
  db::Database& db = *run.env.db;
  const auto& stop = classifier.stop_requested;
  const auto& tag_id = run.request.tag_id;

  // Read before the labels on purpose: an edit between the two reads then leaves the older
  // revision in the request. In the opposite order, old labels could be written under the new
  // revision.
  auto revision = co_await run_blocking([&] { return labels::read_classification_revision(db); });
  if (!revision) co_return format_app_error(revision.error());
  auto listed = co_await run_blocking([&] { return labels::list_classification_labels(db); });
  if (!listed) co_return format_app_error(listed.error());
  std::vector<labels::Label> kept;
  for (auto& label : *listed) {
    if (label.enabled && (!tag_id || label.id == *tag_id)) kept.push_back(std::move(label));
  }
  // Having no labels is an error only when one was asked for; otherwise the model can still
  // propose new names.
  if (tag_id && kept.empty()) co_return std::string(kLabelGone);

  // Named: GCC 12 may destroy a temporary inside a co_await expression twice.
  auto load = load_asset_image_for_local_model(db, *run.env.paths, asset_id);
  auto image = co_await std::move(load);
  if (!image) co_return std::move(image.error());

  labels::ClassificationAnswer answer;
  // Names are proposed only when the run is not limited to one label.
  if (!tag_id) {
    const ChatQuestion asked = question(*image, labels_for_naming(kept, asset_id), {}, true);
    auto ask = ask_local_model(*handles_.server, asked, stop);
    const auto proposed = co_await std::move(ask);
    if (!proposed) co_return proposed.error();
    answer.description = proposed->description;
    for (const auto& name : proposed->tags) {
      // Searches all of `kept`, not just the names shown to the model, so a proposal that happens
      // to name a label left out by `labels_for_naming` still reuses it.
      const auto found = std::find_if(kept.begin(), kept.end(), [&](const labels::Label& l) {
        return label_names_match(l.name, name);
      });
      if (found != kept.end()) {
        // Two proposed names can lead to the same label, for instance when they differ only in
        // ASCII case.
        if (std::find(answer.label_ids.begin(), answer.label_ids.end(), found->id) ==
            answer.label_ids.end()) {
          answer.label_ids.push_back(found->id);
        }
      } else {
        answer.label_names.push_back(name);
      }
    }
  }

  // Computed once and compared with every label below; stays empty when there is no vector model.
  vector::Embedding picture;
  if (handles_.vector) {
    auto embedded = co_await embedding_of(run, asset_id, kNoThumbnail);
    if (!embedded) co_return std::move(embedded.error());
    picture = std::move(*embedded);
  }

  std::vector<std::string> judged;
  std::vector<std::string> without_examples;
  for (const auto& label : kept) {
    auto examples =
        co_await run_blocking([&] { return labels::pick_label_examples(db, label.id, asset_id); });
    if (!examples) co_return format_app_error(examples.error());
    // Without examples a label is skipped in a general run and only remembered. When it was asked
    // for by id, it is judged all the same.
    if (examples->empty() && !tag_id) {
      without_examples.push_back(label.id);
      continue;
    }
    if (handles_.vector) {
      std::vector<std::string> positives;
      std::vector<std::string> negatives;
      for (const auto& example : *examples) {
        // The embedding itself is not used here. The call makes an example without a thumbnail
        // fail with `kExampleGone` before matching, which receives only the ids.
        auto embedded = co_await embedding_of(run, example.asset_id, kExampleGone);
        if (!embedded) co_return std::move(embedded.error());
        (example.positive ? positives : negatives).push_back(example.asset_id);
      }
      vector::VectorModel& model = *handles_.vector;
      const vector::LabelForMatch target{label.id, label.name, label.description};
      auto matched = co_await guarded_blocking([&] {
        return vector::match_label_by_vector(model, picture, target, positives, negatives);
      });
      // Three layers are opened in turn: a thrown error, an error the matcher returned, and the
      // verdict itself.
      if (!matched) co_return std::move(matched.error());
      if (!*matched) co_return std::move(matched->error());
      if (**matched) answer.label_ids.push_back(label.id);
    } else {
      std::vector<ExampleImage> shown;
      for (const auto& example : *examples) {
        auto load_example = load_asset_image_for_local_model(db, *run.env.paths, example.asset_id);
        auto loaded = co_await std::move(load_example);
        if (!loaded) co_return std::move(loaded.error());
        ExampleImage e;
        e.data_url = std::move(*loaded);
        e.positive = example.positive;
        shown.push_back(std::move(e));
      }
      // One label per question, so the label-by-label retry in `ask_local_model` does not apply
      // here.
      const ChatQuestion asked = question(*image, {label}, std::move(shown), false);
      auto ask = ask_local_model(*handles_.server, asked, stop);
      const auto judged_answer = co_await std::move(ask);
      if (!judged_answer) co_return judged_answer.error();
      for (const auto& id : judged_answer->matches) answer.label_ids.push_back(id);
    }
    // Reached for a match and for a non-match alike: `judged` says which labels were decided,
    // `answer.label_ids` which of them apply.
    judged.push_back(label.id);
  }
  // A general run that is not `pending_only` also reports the labels without examples as judged; a
  // pending run leaves them out.
  if (!tag_id && !run.request.pending_only) {
    judged.insert(judged.end(), without_examples.begin(), without_examples.end());
  }
  // The last look at the stop flag; a stop that comes later no longer prevents the write.
  if (stop.load()) co_return std::string(kStoppedClassification);

  // A label both proposed and confirmed by its examples is assigned once.
  std::vector<std::string> unique_ids;
  // Keeps the first occurrence, so proposed labels stay ahead of those added by judging.
  for (auto& id : answer.label_ids) {
    if (std::find(unique_ids.begin(), unique_ids.end(), id) == unique_ids.end()) {
      unique_ids.push_back(std::move(id));
    }
  }
  answer.label_ids = std::move(unique_ids);
  const std::vector<labels::LabelProposal> no_proposals;
  // `expected_revision` is the value read before the labels, and an observation is recorded only
  // for a general run, the one case in which a description was asked for.
  const labels::ApplyRequest request{.asset_id = asset_id,
                                     .expected_revision = *revision,
                                     .answer = answer,
                                     .record_observation = !tag_id.has_value(),
                                     .judged_label_ids = judged,
                                     .classifier_id = labels::kLocalClassifierId,
                                     .proposals = no_proposals};
  auto written =
      co_await run_blocking([&] { return labels::apply_classification_result(db, request); });
  if (!written) co_return format_app_error(written.error());
  // False means nothing failed but the result was not applied because the revision had changed;
  // the note asks the user to retry.
  if (!*written) co_return std::string(kRevisionMoved);
  co_return std::nullopt;
}

class LocalPipeline final : public ClassificationPipeline {
 public:
  explicit LocalPipeline(LocalPipelineParts parts) : parts_(std::move(parts)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<PipelineJob>, std::string>> begin(
      const RunEnv&) override {
    // Refused here so that `LocalJob` can dereference its runtime without checking. Each call
    // makes a new job, so handles are not shared between runs, while the runtime is.
    if (!parts_.runtime) co_return std::unexpected(std::string(kClassificationUnavailable));
    co_return std::make_unique<LocalJob>(parts_.runtime);
  }

 private:
  LocalPipelineParts parts_;
};

}  // namespace

// SipHash-1-3: one round for each 8-byte word and three at the end. The keys are mixed with the
// algorithm's standard starting constants.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = read_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The closing word holds the length's low byte on top and the 0 to 7 leftover bytes below. For
  // 10 bytes, one whole word is taken first, then bytes 8 and 9 fill bits 0 to 15 and the value 10
  // sits in bits 56 to 63. It is processed even when nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = 0; i < n - whole; ++i) {
    last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  }
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t label_naming_key(std::string_view label_id, std::string_view asset_id) {
  std::string bytes;
  bytes.reserve(label_id.size() + asset_id.size() + 2);
  bytes += label_id;
  // 0xff does not occur in valid UTF-8, so it marks where each id ends: "ab" with "c" and "a" with
  // "bc" give different input.
  bytes += '\xff';
  bytes += asset_id;
  bytes += '\xff';
  return siphash13(0, 0, bytes);
}

std::vector<labels::Label> labels_for_naming(const std::vector<labels::Label>& kept,
                                             std::string_view asset_id) {
  // A short list is returned in its own order; only a longer one is reduced and reordered by key.
  if (kept.size() <= kNamingLabels) return kept;
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // The asset id is part of the key, so different assets can be shown different labels, while
    // the same asset with the same labels gets the same choice again.
    keyed.emplace_back(label_naming_key(kept[i].id, asset_id), i);
  }
  // Compares the keys alone; the stable sort leaves labels with equal keys in their original
  // order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<labels::Label> shown;
  for (std::size_t i = 0; i < kNamingLabels; ++i) shown.push_back(kept[keyed[i].second]);
  return shown;
}

// Ignores case for ASCII letters only, other bytes must be equal: "Logo" matches "LOGO", but "É"
// does not match "é". Folding does not change the length, so differing sizes can be rejected at
// once.
bool label_names_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Accepts parts without a runtime; `begin` then reports classification as unavailable.
std::shared_ptr<ClassificationPipeline> make_local_pipeline(LocalPipelineParts parts) {
  return std::make_shared<LocalPipeline>(std::move(parts));
}

}  // namespace qv::core::local_classification
