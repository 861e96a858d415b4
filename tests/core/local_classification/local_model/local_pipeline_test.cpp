// The local asset loop through the whole run, against the stand-in llama-server with scripted
// answers: proposals that reuse and add labels, labels with examples judged alone with their
// pictures, one-label runs, stops and per-asset notes, and the server ended with the run.
#include "core/local_classification/local_pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "common/test_library.h"
#include "core/labels/asset_tags.h"
#include "core/labels/labels.h"
#include "fakes/onnxruntime/ort_fixture.h"
#include "providers/llama/local_runtime.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::core::local_classification {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the whole local classification against a fake llama-server and a temporary library. The
// fixture lays out the model files and the server with matching pins, `script` stores the answers
// the server will give, and `classify` starts one run and blocks until it ends. Labels, pictures
// and the script therefore have to be in place before `classify`. Afterwards the tests read the
// outcome from the database, the classifier's status, the recorded request bodies, the server's
// process id and the events kept by `Recorded`.
class Recorded final : public ClassifierEvents {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    names.emplace_back(event);
    // A binary payload carries ready-made JSON text, which is parsed back so that tests can look
    // at its members. Other payloads leave only their event name.
    if (payload.is_binary()) {
      statuses.push_back(nlohmann::ordered_json::parse(qv::json::raw_json_text(payload)));
    }
  }
  std::vector<std::string> names;
  std::vector<nlohmann::ordered_json> statuses;

 private:
  // Guards both lists while events arrive from the run's threads. The tests read the lists without
  // it, which holds only because they do so after `classify` has returned.
  std::mutex mu_;
};

// The phrase in `when` is part of the propose instruction and does not occur in a judge request.
// The answer is dumped to text because the reader expects the message content to be a string.
json propose_rule(std::vector<std::string> tags) {
  return {{"when", "tags为分类名称数组"},
          {"content", json{{"description", "蓝色的图"}, {"tags", std::move(tags)}}.dump()}};
}

// The answer holds exactly one decision, so it satisfies only a request about that one label; with
// more labels the reader would report an omission.
json judge_rule(std::string name, bool match) {
  return {{"when", "decisions"},
          {"content",
           json{{"decisions",
                 json::array({{{"name", std::move(name)}, {"evidence", "e"}, {"match", match}}})}}
               .dump()}};
}

// The order of the members matters. The paths, the classifier and the environment variables are
// built from `lib_`, so it has to be declared first; being destroyed last, it also outlives them.
class LocalPipelineTest : public ::testing::Test {
 protected:
  test::TestLibrary lib_;
  Runtime runtime_{2, 2};
  fs::path models_ = lib_.dir() / "models";
  fs::path requests_ = lib_.dir() / "requests";
  std::shared_ptr<LocalClassifier> classifier_ = new_local_classifier(models_);
  std::shared_ptr<Recorded> events_ = std::make_shared<Recorded>();
  providers::llama::ModelPins pins_;
  test::ScopedEnv record_{"QV_FAKE_LLAMA_REQUESTS", requests_.c_str()};
  test::ScopedEnv pid_{"QV_FAKE_LLAMA_RECORD", (lib_.dir() / "server").c_str()};

  LocalPipelineTest() {
    fs::create_directories(models_ / "runtime");
    fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, models_ / "runtime/llama-server");
    fs::create_directories(requests_);
    // Each file contains its own name as text, so the pinned size and SHA-256 agree with what is
    // on disk: "model.gguf" is 10 bytes long.
    for (const char* name : {"model.gguf", "mmproj.gguf"}) {
      test::write_file(models_ / name, name);
      pins_.entries.push_back({.name = name,
                               .url = "https://127.0.0.1:1/x",
                               .size = std::string(name).size(),
                               .sha256 = test::sha256_hex(name)});
    }
    // The CPU plan that names the server laid out above.
    pins_.entries.push_back({.name = "runtime.zip",
                             .url = "https://127.0.0.1:1/r.zip",
                             .size = 3,
                             .sha256 = test::sha256_hex("cpu"),
                             .folder = "runtime",
                             .executable = "llama-server"});
  }

  // Writes both the thumbnail file and the database row that points to it. `created_at` also sets
  // the order of work that the tests rely on: a1 with 20 comes before a2 with 30.
  void picture(const std::string& id, std::int64_t created_at) {
    const auto thumb = lib_.thumb_path(id);
    test::write_photo(thumb, 64, 48, static_cast<int>(created_at), test::ImageFormat::Jpeg);
    lib_.add_asset_row({.id = id, .thumb_path = thumb.string(), .created_at = created_at});
  }

  // Passing no id creates a new label. The text returned is its id, which the tests use in
  // requests and queries.
  std::string add_label(const std::string& name) {
    return *labels::save_label(lib_.db(), std::nullopt, name, "", true);
  }

  void script(const json& answers) {
    test::write_file(lib_.dir() / "chat.json", answers.dump());
    // `emplace` destroys an earlier guard before it sets the variable again, so a test may call
    // `script` twice. It must be called before `classify`, because the server process takes over
    // the environment when it starts.
    chat_.emplace("QV_FAKE_LLAMA_CHAT", (lib_.dir() / "chat.json").c_str());
  }

  // Each call builds a new runtime, so runs in one test do not share a server. The 20 ms polls
  // make a stop and the server's readiness noticed quickly. An empty result means the run ended
  // without an error of its own; failures of single assets are found in the status instead.
  std::optional<std::string> classify(ClassificationRunRequest request) {
    auto rt = std::make_shared<providers::llama::LlamaLocalRuntime>(
        pins_, providers::llama::LocalRuntimeOptions{
                   .timings = {.stop_poll = std::chrono::milliseconds(20),
                               .ready_poll = std::chrono::milliseconds(20)}});
    ClassificationPipelines pipelines{.qiv = nullptr,
                                      .local = make_local_pipeline({.runtime = rt})};
    RunEnv env{.classifier = classifier_,
               .events = events_,
               .db = lib_.shared(),
               .paths = std::make_shared<assets::LibraryPaths>(lib_.paths())};
    return boost::asio::co_spawn(runtime_.executor(),
                                 run_local_classification(env, pipelines, std::move(request)),
                                 boost::asio::use_future)
        .get();
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    // Request files are numbered from 1, and reading stops at the first number that is absent, so
    // the result is in the order the requests were recorded.
    for (int i = 1; fs::exists(requests_ / (std::to_string(i) + ".body")); ++i) {
      out.push_back(test::read_file(requests_ / (std::to_string(i) + ".body")));
    }
    return out;
  }

  // The process id is the second word of the server's record. If the file is missing, the id stays
  // 0, and `kill(0, 0)` addresses the test's own process group and succeeds. The checks that
  // expect `kill` to fail then fail themselves, rather than passing by accident.
  pid_t server_pid() const {
    std::ifstream in(lib_.dir() / "server");
    std::string word;
    pid_t pid = 0;
    in >> word >> pid;
    return pid;
  }

  // Empty until `script` is called, since the file it names does not exist before that.
  std::optional<test::ScopedEnv> chat_;
};

TEST_F(LocalPipelineTest, ProposalsReuseAndAddLabelsAndLabelsWithExamplesAreJudgedAlone) {
  const std::string poster = add_label("Poster");
  const std::string logo = add_label("标志");
  picture("ex", 10);
  ASSERT_TRUE(labels::set_label_examples(lib_.db(), logo, {"ex"}, true));
  picture("a1", 20);
  picture("a2", 30);
  // "poster" reuses the label by ASCII case; "插画" becomes a new local label.
  script(json::array({propose_rule({"poster", "插画"}), judge_rule("标志", true)}));
  EXPECT_EQ(classify({}), std::nullopt);

  const auto status = classifier_->status().copy();
  EXPECT_EQ(status.failed, 0u);
  EXPECT_EQ(status.acceleration, "CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU");
  for (const std::string id : {"a1", "a2"}) {
    // Three tags per asset: Poster and 插画 come from the proposal, 标志 from the judgement that
    // follows it.
    EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags t JOIN tags g ON g.id=t.tag_id WHERE "
                         "t.asset_id='" +
                         id +
                         "' AND t.origin='local' AND g.name IN "
                         "('Poster','标志','插画')"),
              3)
        << id;
    EXPECT_EQ(lib_.text("SELECT model || '|' || description FROM local_visual_observations "
                        "WHERE asset_id='" +
                        id + "'"),
              "qwen3.5-0.8b-q4km-f16/b10809/v1|蓝色的图");
  }
  EXPECT_EQ(lib_.text("SELECT json_extract(classification_provenance,'$.kind') FROM tags "
                      "WHERE name='插画'"),
            "local");
  // Per asset: a proposal, then the label with an example judged alone with its picture.
  const auto sent = bodies();
  std::size_t proposals = 0, judgements = 0;
  for (const auto& b : sent) {
    if (b.find("tags为分类名称数组") != std::string::npos) {
      ++proposals;
      EXPECT_EQ(b.find("这是用户归入该标签的参考示例："), std::string::npos);
    } else {
      ++judgements;
      EXPECT_NE(b.find("这是用户归入该标签的参考示例："), std::string::npos);
      // This is the start of a schema item as it stands in the compact body, with `const` sorted
      // before `type`. It shows that the label's name reached the schema and not just the prose.
      EXPECT_NE(b.find(R"({"name":{"const":"标志","type":"string"},"evidence")"),
                std::string::npos);
    }
  }
  EXPECT_EQ(proposals, judgements);
  EXPECT_GE(proposals, 2u);
  // The server went with the run.
  EXPECT_NE(::kill(server_pid(), 0), 0);
  EXPECT_NE(std::find(events_->names.begin(), events_->names.end(), "library://assets-changed"),
            events_->names.end());
  // Each asset is shown while it is worked on, then cleared and counted.
  std::vector<std::string> shown;
  // Several statuses may name the same asset in a row, so a repeated id is added only when it
  // differs from the last one. An asset taken up again later would appear twice and break the
  // comparison. The example picture "ex" is missing from the expected list because it is not
  // classified itself.
  for (const auto& s : events_->statuses) {
    if (s["message"] == "正在识别素材" && s["phase"] == "classifying" &&
        !s["current_asset"].is_null()) {
      const std::string id = s["current_asset"]["id"];
      if (shown.empty() || shown.back() != id) shown.push_back(id);
      EXPECT_TRUE(s["qiv_progress"].is_null());
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(events_->statuses.back()["current_asset"].is_null());
  EXPECT_EQ(events_->statuses.back()["done"], 2);
  (void)poster;
}

TEST_F(LocalPipelineTest, AOneLabelRunAsksNoProposalAndJudgesItsLabelWithoutExamples) {
  const std::string only = add_label("猫");
  add_label("狗");
  picture("a1", 20);
  // There is no propose rule in the script, since naming a single label in the request leaves
  // nothing to propose.
  script(json::array({judge_rule("猫", true)}));
  ClassificationRunRequest request;
  request.tag_id = only;
  EXPECT_EQ(classify(request), std::nullopt);
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("tags为分类名称数组"), std::string::npos);
  // The label list is JSON text inside a JSON string, so its quotes appear escaped in the body.
  // The closing bracket right after 猫 shows that the library's other label, 狗, was left out.
  EXPECT_NE(sent[0].find(R"(已有标签及含义：[{\"name\":\"猫\",\"description\":\"\"}]。)"),
            std::string::npos);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id='a1' AND tag_id='" + only +
                       "' AND origin='local'"),
            1);
}

TEST_F(LocalPipelineTest, PerAssetFailuresAreNotesAndAStopEndsTheLoop) {
  add_label("猫");
  picture("a1", 20);
  picture("a2", 30);
  picture("a3", 40);
  // The row keeps its path while the file is gone, so the load passes the database lookup and
  // fails on the file itself, which gives the "No such file" note. The model is not asked about
  // a2, and the second scripted answer goes to a3.
  fs::remove(lib_.thumb_path("a2"));
  // The first answer is cut off by its length; the rest are fine.
  script(json::array({{{"finish_reason", "length"}, {"content", "{}"}},
                      {{"content", json{{"description", "d"}, {"tags", {"猫"}}}.dump()}}}));
  EXPECT_EQ(classify({}), std::nullopt);
  auto status = classifier_->status().copy();
  // `done` includes the failures: three assets were worked through, and two of them failed.
  EXPECT_EQ(status.done, 3u);
  EXPECT_EQ(status.failed, 2u);
  std::vector<std::string> notes;
  for (const auto& r : status.recent_results) {
    if (r.error) notes.push_back(*r.error);
  }
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "本地分类输出被截断，此图未写入标签");
  EXPECT_NE(notes[1].find("No such file"), std::string::npos) << notes[1];
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id='a3' AND origin='local'"),
            1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id IN ('a1','a2')"), 0);

  // A stop while the model is still thinking: that asset's note, and the loop ends.
  fs::remove_all(requests_);
  // The first run's bodies have to go. An old "1.body" would make the stopper act at once, and
  // `bodies()` would count requests from both runs.
  fs::create_directories(requests_);
  script(json::array({{{"hold", true}}}));
  // Clears the counts and notes of the first run, so the checks below speak of the second one
  // alone.
  classifier_->status().with([](ClassifierStatus& s) { s = ClassifierStatus{}; });
  // Waiting for the first request body places the stop while the server is holding back its
  // answer, not before the run has begun. The thread is joined when the test's scope ends.
  std::jthread stopper([&] {
    while (!fs::exists(requests_ / "1.body"))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    classifier_->stop_requested = true;
  });
  ClassificationRunRequest all;
  EXPECT_EQ(classify(all), std::nullopt);
  status = classifier_->status().copy();
  // The interrupted asset counts as done, with the stop as its error; a2 and a3 are not started,
  // as the single recorded request confirms.
  EXPECT_EQ(status.done, 1u);
  EXPECT_EQ(status.last_error, "已停止分类");
  EXPECT_EQ(bodies().size(), 1u);
  EXPECT_NE(::kill(server_pid(), 0), 0);
  classifier_->stop_requested = false;
}

TEST_F(LocalPipelineTest, WithTheVectorModelLabelsWithExamplesCostNoModelCall) {
  if (test::ort_library().empty()) GTEST_SKIP() << "tests/ort is not installed";
  // The vector model has its own folder, holding the model, the tokenizer, the runtime library and
  // a ready file. With it in place, the label with an example is decided without the chat model.
  const fs::path v = models_ / "vector";
  fs::create_directories(v);
  ASSERT_TRUE(test::make_tiny_models(lib_.dir() / "m"));
  fs::copy_file(lib_.dir() / "m/vector.onnx", v / "model_int8.onnx");
  fs::copy_file(fs::path(QV_SOURCE_DIR) / "tests/fixtures/tokenizer/spm_unigram.json",
                v / "tokenizer.json");
  fs::copy_file(test::ort_library(), v / "libonnxruntime.so");
  test::write_file(v / "ready.json", "{}");

  const std::string logo = add_label("标志");
  picture("ex", 10);
  picture("a1", 20);
  ASSERT_TRUE(labels::set_label_examples(lib_.db(), logo, {"ex"}, true));
  // A stale local tag of the judged label: the vector decision replaces it either way.
  script(json::array({propose_rule({"风景"})}));
  EXPECT_EQ(classify({}), std::nullopt);
  const auto status = classifier_->status().copy();
  EXPECT_EQ(status.failed, 0u) << status.last_error;
  for (const auto& body : bodies()) {
    EXPECT_EQ(body.find("decisions"), std::string::npos) << "a judge request was sent";
  }
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags t JOIN tags g ON g.id=t.tag_id WHERE "
                       "t.asset_id='a1' AND g.name='风景' AND t.origin='local'"),
            1);
  // The model was loaded: no fallback was reported.
  for (const auto& s : events_->statuses) {
    EXPECT_FALSE(s["message"].get<std::string>().starts_with("向量模型加载失败")) << s["message"];
  }
}

TEST_F(LocalPipelineTest, AnAutomaticRunGivesWayToAnExplorerAnalysis) {
  const std::string only = add_label("猫");
  picture("a1", 20);
  script(json::array({judge_rule("猫", true)}));
  // Both values are set before the run starts: an analysis is already under way, and the run is
  // marked as automatic, the kind that gives way. It ends without an error and without sending a
  // single request.
  classifier_->explorer_analyses = 1;
  classifier_->automatic_run = true;
  lib_.exec("UPDATE local_classification_state SET enabled=1");
  lib_.exec("INSERT OR IGNORE INTO local_auto_classification_pending(asset_id) VALUES('a1')");
  ClassificationRunRequest request;
  request.tag_id = only;
  EXPECT_EQ(classify(request), std::nullopt);
  EXPECT_TRUE(bodies().empty());
  // The label's job is left for another run.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM local_label_jobs WHERE tag_id='" + only + "'"), 1);
  classifier_->explorer_analyses = 0;
  classifier_->automatic_run = false;
}

// A folder record that is saved once (after the clearing) and then no more.
class BrokenRecord final : public FolderRecordTarget {
 public:
  std::optional<std::string> save() override {
    // An empty result means saved, and a text is the error. The counter rises on failing calls
    // too, so the test can tell how many saves were tried.
    if (++saves == 1) return std::nullopt;
    return std::string("磁盘已满");
  }
  int saves = 0;
};

TEST_F(LocalPipelineTest, AFolderRecordThatCannotBeSavedEndsTheRunAndTheServer) {
  add_label("猫");
  picture("a1", 20);
  picture("a2", 30);
  script(json::array({propose_rule({"猫"})}));
  auto record = std::make_shared<BrokenRecord>();
  ClassificationRunRequest request;
  request.folder_record = record;
  // The text from `save` comes back unchanged as the run's own error, unlike a failure of one
  // asset, which is just a note in the status.
  EXPECT_EQ(classify(request), "磁盘已满");
  // The first save follows the clearing and the second follows a1. Since the second one fails, a2
  // is never sent to the model and one request is recorded. The tag of a1 was written before that
  // save.
  EXPECT_EQ(record->saves, 2);
  EXPECT_EQ(bodies().size(), 1u);
  // What was written for the first asset stays.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM asset_tags WHERE asset_id='a1' AND origin='local'"),
            1);
  EXPECT_NE(::kill(server_pid(), 0), 0);
}

}  // namespace
}  // namespace qv::core::local_classification
