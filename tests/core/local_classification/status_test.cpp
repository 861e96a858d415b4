// The status record's JSON, the installation facts of the status command and the reporting
// steps of a run.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/local_classification/classifier_status.h"
#include "engine_fixture.h"

namespace qv::core::local_classification::testing {
namespace {

// Fixes the exact JSON text of the status record, then checks the functions that fill and send it.
// Publishing changes the stored record and emits all of it, the status command returns a record
// completed with installation facts without storing them, and collecting a result changes the
// stored record silently. The engine tests therefore compare three views: the stored record, the
// emitted text and the command's return value.
constexpr std::string_view kFresh =
    R"({"run_id":"","recent_results":[],"recent_cloud_handoffs":[],"folder_root":null,)"
    R"("global_scope":false,"project_id":null,"supported":false,"installed":false,)"
    R"("enabled":false,"busy":false,"phase":"","done":0,"total":0,"failed":0,"qiv_done":0,)"
    R"("cloud_running":0,"cloud_queued":0,"download_done":0,"download_total":0,"message":"",)"
    R"("last_error":"","current_asset":null,"qiv_progress":null,"model":"","acceleration":"",)"
    R"("vector_supported":false,"vector_installed":false})";

// Compares the complete text, so a renamed, added or moved key fails here. Unset optional values
// must appear as null and empty lists as [], not be left out.
TEST(ClassifierStatusJson, FreshRecordIsTheTwentySevenKeysCompact) {
  EXPECT_EQ(classification_status_json(ClassifierStatus{}).value(), kFresh);
}

TEST(ClassifierStatusJson, FloatsRepliesAndNestedRecords) {
  // The quotes in the name must come out escaped wherever the asset is nested, both in a result
  // and in the progress record.
  const StatusAsset asset{.id = "a1", .name = "猫\"1\"", .thumb_path = "/t/a1.jpg", .position = 3};
  ClassifierStatus s;
  // The largest 64-bit value would lose digits if it passed through a double and turn negative as
  // a signed number.
  s.done = std::numeric_limits<std::uint64_t>::max();
  s.current_asset = asset;
  s.recent_results = {{.sequence = 3, .asset = asset, .tags = {"猫"}, .error = std::nullopt}};
  // JSON has no infinity or NaN, so both are expected as null, while 0.25 stays a number. The
  // response is parsed as ordered_json because its keys must keep their order, "z" before "a"; the
  // plain json type would sort them. Its 1.0 must not shrink to 1.
  s.qiv_progress = QivProgress{
      .asset = asset,
      .report = QivReport{.model = "qiv",
                          .confidence = std::numeric_limits<double>::infinity(),
                          .no_match = std::nullopt,
                          .labels = {{.key = "k1",
                                      .name = "猫",
                                      .description = "",
                                      .probability = std::nan(""),
                                      .selected = true},
                                     {.key = "k2",
                                      .name = "狗",
                                      .description = "d",
                                      .probability = 0.25,
                                      .selected = std::nullopt}},
                          .error = std::nullopt,
                          .response = nlohmann::ordered_json::parse(R"({"z":1,"a":[1.0,"x"]})")},
      .message = "已判断"};
  const std::string text = classification_status_json(s).value();
  EXPECT_NE(text.find(R"("done":18446744073709551615,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recent_results":[{"sequence":3,"asset":{"id":"a1","name":"猫\"1\"",)"
                      R"("thumb_path":"/t/a1.jpg","position":3},"tags":["猫"],"error":null}])"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find(R"("qiv_progress":{"asset":{"id":"a1","name":"猫\"1\"","thumb_path":"/t/a1.jpg",)"
                R"("position":3},"report":{"model":"qiv","confidence":null,"no_match":null,)"
                R"("labels":[{"key":"k1","name":"猫","description":"","probability":null,)"
                R"("selected":true},{"key":"k2","name":"狗","description":"d",)"
                R"("probability":0.25,"selected":null}],"error":null,)"
                R"("response":{"z":1,"a":[1.0,"x"]}},"message":"已判断"},)"),
      std::string::npos)
      << text;

  // A pending judgement: no report.
  s.qiv_progress->report.reset();
  EXPECT_NE(classification_status_json(s).value().find(R"("report":null,"message":"已判断")"),
            std::string::npos);
}

TEST_F(EngineTest, PublishingSendsTheWholeRecordAndSurvivesAFailedEmit) {
  publish(*classifier, *events, [](ClassifierStatus& s) { s.message = "一"; });
  // The fixture still records an emission that it fails, which is why two events are expected
  // below.
  events->fail_emits = true;
  publish(*classifier, *events, [](ClassifierStatus& s) { s.total = 2; });
  auto sent = events->events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "local-classification://progress");
  // One record is built up in step with the two calls: the second event must hold the message of
  // the first call as well as the new total.
  ClassifierStatus expected;
  expected.message = "一";
  EXPECT_EQ(sent[0].text, classification_status_json(expected).value());
  expected.total = 2;
  EXPECT_EQ(sent[1].text, classification_status_json(expected).value());
  EXPECT_EQ(status(), expected);  // the change stays although the emission failed
}

TEST_F(EngineTest, StatusCommandFillsTheInstallationFacts) {
  struct Case {
    const char* name;
    bool with_pack;
    bool with_plan;
    std::uint64_t stored_total;
    std::uint64_t expected_total;
    bool supported;
  };
  // Only a plan together with a stored total of 0 gets a computed size, 755'911'809. Without a
  // plan the total stays 0, and a stored 42 is returned unchanged.
  const Case cases[] = {
      {"no pack", false, false, 0, 0, false},
      {"pack without a plan", true, false, 0, 0, false},
      {"plan", true, true, 0, 755'911'809, true},
      {"a download under way keeps its size", true, true, 42, 42, true},
  };
  // The pack reports itself installed in all rows. The "no pack" row is therefore false only
  // because a null pointer is passed, and the row without a plan shows that installed and
  // supported are decided separately.
  pack->installed = true;
  pack->vector = true;
  lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pack->plan = c.with_plan ? std::optional(RuntimePlan{"cpu.zip", 18'407'457}) : std::nullopt;
    classifier->status().with([&](ClassifierStatus& s) { s.download_total = c.stored_total; });
    auto r =
        read_local_classification_status(*classifier, lib.db(), c.with_pack ? pack.get() : nullptr);
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_EQ(r->download_total, c.expected_total);
    EXPECT_EQ(r->supported, c.supported);
    EXPECT_EQ(r->installed, c.with_pack);
    EXPECT_EQ(r->vector_installed, c.with_pack);
    // Expected in the row without a pack too, so this fact must not be derived from the pack. The
    // enabled flag comes from the state row updated above, and the model is the local id because
    // the stored one is empty.
    EXPECT_TRUE(r->vector_supported);
    EXPECT_TRUE(r->enabled);
    EXPECT_EQ(r->model, "qwen3.5-0.8b-q4km-f16/b10809/v1");
  }
  // The stored record keeps its own facts and its empty model.
  EXPECT_FALSE(status().enabled);
  EXPECT_EQ(status().model, "");

  // A model already in the stored record takes precedence over the local id used as the default.
  classifier->status().with(
      [](ClassifierStatus& s) { s.model = "qiv-choice-flat-top3-42/cloud-discovery-v8"; });
  EXPECT_EQ(read_local_classification_status(*classifier, lib.db(), pack.get())->model,
            "qiv-choice-flat-top3-42/cloud-discovery-v8");

  // A failed read of the state table must reach the caller as an error, not as a record with
  // enabled left false.
  lib.exec("DROP TABLE local_classification_state");
  auto broken = read_local_classification_status(*classifier, lib.db(), pack.get());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(format_app_error(broken.error()).starts_with("db: "));
}

TEST_F(EngineTest, RecentResultsKeepTheNewest64WithTheirTagsOrGoneAssets) {
  add_picture("p1");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t1','猫','manual'),('t2','暖色','auto')");
  lib.exec(
      "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('p1','t1','manual'),"
      "('p1','t2','local')");
  // Counts the asset as done before collecting its result, as the sequence numbers expected below
  // run along with done: 1 for the first result, 65 for the last.
  auto record = [&](std::string id, std::optional<std::string> note) {
    classifier->status().with([](ClassifierStatus& s) { ++s.done; });
    collect_pipeline_results(*classifier, lib.db(), id, std::move(note));
  };
  // Three kinds of result: a success, a failure with a note for the same asset, and an id that has
  // no row in assets. The second call also shows that a repeated asset gets its own entry instead
  // of replacing the earlier one.
  record("p1", std::nullopt);
  record("p1", "判断失败");
  record("gone", std::nullopt);
  EXPECT_TRUE(events->events().empty());  // recording emits nothing

  auto results = status().recent_results;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].sequence, 1u);
  EXPECT_EQ(results[0].asset.position, 1u);
  EXPECT_EQ(results[0].asset.name, "p1");
  EXPECT_EQ(results[0].asset.thumb_path, lib.thumb_path("p1").string());
  EXPECT_EQ(results[0].tags, (std::vector<std::string>{"暖色", "猫"}));  // by source, then name
  EXPECT_EQ(results[0].error, std::nullopt);
  EXPECT_TRUE(results[1].tags.empty());  // a failed asset shows no tags
  EXPECT_EQ(results[1].error, "判断失败");
  // A removed asset still takes its place in the list, under a fixed name and without a thumbnail,
  // so the sequence has no gap.
  EXPECT_EQ(results[2].asset.name, "素材已移除");
  EXPECT_EQ(results[2].asset.thumb_path, std::nullopt);
  EXPECT_TRUE(results[2].tags.empty());

  // The 3 results above plus 62 make 65, one over the limit of 64. The oldest, sequence 1, falls
  // off the front, and the rest keep their numbers, 2 to 65.
  for (int i = 0; i < 62; ++i) record("p1", std::nullopt);
  results = status().recent_results;
  ASSERT_EQ(results.size(), 64u);
  EXPECT_EQ(results.front().sequence, 2u);
  EXPECT_EQ(results.back().sequence, 65u);
}

TEST_F(EngineTest, ReportingTexts) {
  // Phase and last_error are planted to show that the vector reports below touch only the message.
  classifier->status().with([](ClassifierStatus& s) {
    s.phase = "loading";
    s.last_error = "旧";
  });
  report_vector_model_loading(*classifier, *events);
  EXPECT_EQ(status().message, "正在加载向量匹配模型");
  // The given reason is appended whole after a fixed prefix, so its own opening words appear a
  // second time. The run goes on with the built-in judgement, hence the unchanged phase and
  // last_error.
  report_vector_load_failure(*classifier, *events, "向量模型加载失败：坏文件");
  EXPECT_EQ(status().message, "向量模型加载失败，本轮回退内置视觉判断：向量模型加载失败：坏文件");
  EXPECT_EQ(status().phase, "loading");
  EXPECT_EQ(status().last_error, "旧");
  report_global_preparation(*classifier, *events, "正在读取全局素材位置");
  EXPECT_EQ(status().message, "正在读取全局素材位置");
  // Unlike the reports before it, this one also moves the phase, from loading to downloading, and
  // stores both byte counts.
  report_gpu_components_download(*classifier, *events, 5, 10);
  EXPECT_EQ(status().phase, "downloading");
  EXPECT_EQ(status().message, "正在补充 NVIDIA GPU 加速组件（约 645 MB）");
  EXPECT_EQ(status().download_done, 5u);
  EXPECT_EQ(status().download_total, 10u);
  // One event for each of the four report calls; the planted values at the top were written
  // without publishing.
  EXPECT_EQ(events->count("local-classification://progress"), 4u);
}

}  // namespace
}  // namespace qv::core::local_classification::testing
