// Images from an OpenAI-compatible API through the command, against the loopback fake of the
// API, into a real library.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <future>
#include <sstream>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "fakes/openai/fake_openai.h"
#include "support/files.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sends the command through the dispatcher to a local fake of the API and checks both ends: the
// request the fake received and what reached the library. Key, base URL and temporary folder are
// set through environment variables, so a test can change them for a single call.
class OpenAiImages : public ::testing::Test {
 protected:
  OpenAiImages() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // Set after registration, which works because handlers copy the deps at each call.
    app_.deps->db = lib_.shared();
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    // TMPDIR already names this folder, but nothing has created it yet.
    fs::create_directories(tmp_);
  }
  ~OpenAiImages() override { runtime_.shutdown(); }

  test::CallResult generate(json args) {
    return test::call(dispatcher_, "openai_spike_generate_image", std::move(args));
  }
  // Lists what lies directly in the test's own temporary folder. As TMPDIR points there, files the
  // command forgot to remove would show up.
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename());
    return out;
  }
  // A file that cannot be read gives an empty string, which then fails the comparison with the
  // picture's bytes.
  std::string stored_bytes(const std::string& asset_id) {
    auto bytes = files::read_file_bytes(
        lib_.text("SELECT store_path FROM assets WHERE id='" + asset_id + "'"));
    return bytes.value_or("");
  }
  std::size_t changed_events() {
    std::size_t n = 0;
    // The comparison adds 1 or 0.
    for (const auto& e : app_.events()) n += e.name == "library://assets-changed";
    return n;
  }

  // Later members are built from earlier ones: `api_` and `tmp_` need the library's folder,
  // `tmpdir_` needs `tmp_`, and `base_` needs the address of `api_`. Reordering them would use
  // members before they are built.
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  test::FakeOpenAi api_{lib_.dir().path()};
  fs::path tmp_ = lib_.dir() / "tmp";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.c_str()};
  // The space and the newline are there to be trimmed; the requests must carry "Bearer sk-test".
  test::ScopedEnv key_{"OPENAI_API_KEY", " sk-test\n"};
  // Trailing slashes are dropped before the paths are added.
  test::ScopedEnv base_{"OPENAI_BASE_URL", (api_.base_url() + "/v1//").c_str()};
  // The pictures differ in colour and shape, so mixing up their order shows both in the stored
  // bytes and in the placement on the canvas.
  const std::string red_ =
      test::encode_picture(test::solid(8, 6, 255, 0, 0), test::ImageFormat::Png);
  const std::string blue_ =
      test::encode_picture(test::solid(6, 8, 0, 0, 255), test::ImageFormat::Png);
};

TEST_F(OpenAiImages, APromptAloneIsGeneratedAndEachPictureBecomesAnAssetInReplyOrder) {
  api_.answer("/v1/images/generations", 200, test::images_reply({red_, blue_}));
  auto r = generate({{"prompt", "红与蓝"}, {"referenceImages", json::array()}});
  ASSERT_TRUE(r.ok) << r.text;

  const json ids = r.value();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(stored_bytes(ids[0]), red_);
  EXPECT_EQ(stored_bytes(ids[1]), blue_);
  // DISTINCT folds equal values, so a single "openai" means that every asset has that source.
  EXPECT_EQ(lib_.text("SELECT group_concat(DISTINCT source) FROM assets"), "openai");
  // One announcement for the whole reply, not one per picture.
  EXPECT_EQ(changed_events(), 1u);
  EXPECT_TRUE(temp_files().empty()) << "the ingest keeps its own copies";

  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/v1/images/generations");
  EXPECT_EQ(requests[0]["authorization"], "Bearer sk-test");
  EXPECT_EQ(requests[0]["content_type"], "application/json");
  // The call gave neither count, size, quality nor model, so these are the command's defaults. The
  // text is compared exactly: keys in alphabetical order and the prompt as plain UTF-8, not
  // escaped.
  EXPECT_EQ(
      requests[0]["raw"],
      R"({"model":"gpt-image-1","n":1,"prompt":"红与蓝","quality":"auto","size":"1024x1024"})");
}

TEST_F(OpenAiImages, PicturesAskedFromACardArePlacedBesideItInReplyOrder) {
  lib_.add_project("proj");
  // The card stands at 0,0, is 260 wide and has z-index 1; the expected places below follow from
  // this.
  lib_.exec(
      "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,updated_at) "
      "VALUES ('t1','proj','t','direct',NULL,1,1);"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
      "width,height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES "
      "('card','proj','t1','prompt',NULL,NULL,'{\"schema_version\":1,\"text\":\"t\"}',0,0,"
      "260,148,1,0,NULL,1,1);");
  api_.answer("/v1/images/generations", 200, test::images_reply({red_, blue_}));
  auto r = generate({{"prompt", "红与蓝"},
                     {"referenceImages", json::array()},
                     {"projectId", "proj"},
                     {"nodeId", "card"}});
  ASSERT_TRUE(r.ok) << r.text;
  const json ids = r.value();
  ASSERT_EQ(ids.size(), 2u);
  // Red 8 x 6 and blue 6 x 8: one row from 72 right of the card, each as tall as its picture.
  EXPECT_EQ(lib_.text("SELECT group_concat(asset_id || '@' || x || ',' || y || ',' || height || "
                      "'#' || z_index, ' ') FROM (SELECT * FROM canvas_nodes WHERE "
                      "role='output' ORDER BY x)"),
            ids[0].get<std::string>() + "@332.0,0.0,172.5#2 " + ids[1].get<std::string>() +
                "@550.0,0.0,272.0#3");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_edges WHERE from_node_id='card' AND "
                       "kind='produced'"),
            2);
  std::size_t canvas = 0;
  for (const auto& e : app_.events()) canvas += e.name == "creative://changed";
  // Two pictures placed, but the canvas is announced as changed only once.
  EXPECT_EQ(canvas, 1u);

  // A card that is gone by then leaves the pictures in the library, unplaced.
  api_.answer("/v1/images/generations", 200, test::images_reply({red_}));
  auto gone = generate({{"prompt", "红"},
                        {"referenceImages", json::array()},
                        {"projectId", "proj"},
                        {"nodeId", "missing"}});
  ASSERT_TRUE(gone.ok) << gone.text;
  // Still the two from the first call. The missing card neither fails the call nor adds a node.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE role='output'"), 2);
}

TEST_F(OpenAiImages, ReferencesGoAsAMultipartEditOfAtMostSixteenPictures) {
  const char* extensions[] = {".JPG", ".jpeg", ".webp", ".gif", ".png", ""};
  std::vector<std::string> refs;
  for (int i = 0; i < 20; ++i) {
    const fs::path p = lib_.dir() / "refs" / ("ref" + std::to_string(i) + extensions[i % 6]);
    // The contents are no real pictures, so the content types expected below can come only from
    // the file names.
    test::write_file(p, "picture " + std::to_string(i));
    refs.push_back(p.string());
  }
  std::ostringstream logged;
  // The sink keeps a reference to `logged`, so it must be removed before that stream goes out of
  // scope. The `_mt` kind locks, as the command may log from another thread.
  log::logger("openai")->sinks().push_back(
      std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  api_.answer("/v1/images/edits", 200, test::images_reply({red_}));

  // Two pictures are asked for but the fake returns one, and the result follows the reply. A null
  // quality counts as not given and is sent as "auto".
  auto r = generate({{"prompt", "换成蓝色"},
                     {"referenceImages", refs},
                     {"n", 2},
                     {"size", "512x512"},
                     {"quality", nullptr}});
  // Removed before the first ASSERT, which could leave the test early and keep a sink writing to a
  // destroyed stream.
  log::logger("openai")->sinks().pop_back();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value().size(), 1u);
  EXPECT_NE(logged.str().find("OpenAI edits 参考图 20 张超过上限 16，已截断"), std::string::npos)
      << logged.str();

  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer sk-test");
  const json parts = requests[0]["parts"];
  // Five text fields and then the first 16 of the 20 references; ref16 to ref19 are dropped.
  ASSERT_EQ(parts.size(), 5u + 16u);
  const std::pair<const char*, const char*> texts[] = {{"model", "gpt-image-1"},
                                                       {"prompt", "换成蓝色"},
                                                       {"n", "2"},
                                                       {"size", "512x512"},
                                                       {"quality", "auto"}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(parts[i]["name"], texts[i].first);
    EXPECT_EQ(parts[i]["data"], texts[i].second);
    // Plain fields carry no file name, which sets them apart from the picture parts.
    EXPECT_TRUE(parts[i]["filename"].is_null());
  }
  // Matches `extensions` place by place. ".JPG" shows that case is ignored, and both ".gif" and a
  // name without extension are sent as PNG.
  const char* types[] = {"image/jpeg", "image/jpeg", "image/webp",
                         "image/png",  "image/png",  "image/png"};
  for (std::size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const json& part = parts[5 + i];
    EXPECT_EQ(part["name"], "image");
    EXPECT_EQ(part["filename"], fs::path(refs[i]).filename().string());
    EXPECT_EQ(part["content_type"], types[i % 6]);
    // Each reference's text holds its number, so this proves that the first 16 went out in the
    // order given.
    EXPECT_EQ(part["data"], "picture " + std::to_string(i));
  }
}

TEST_F(OpenAiImages, RepliesThatCarryNoPicturesFailWithTheirTextsAndIngestNothing) {
  const std::string long_body(600, 'x');
  // The expected replies are JSON strings, so quotes inside a body appear escaped. Bodies are
  // trimmed before they are quoted, and the 600-character one is cut to 500. In "second without
  // b64" the first item has data, yet one bad item fails the whole reply. "padding missing" has 11
  // characters, and padded base64 needs a multiple of four.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string reply;
  } cases[] = {
      {"http 400", 400, "  {\"error\":\"bad size\"}\n",
       R"("codex: OpenAI 返回 HTTP 400 | {\"error\":\"bad size\"}")"},
      {"long error", 500, long_body,
       "\"codex: OpenAI 返回 HTTP 500 | " + std::string(500, 'x') + "\""},
      {"not json", 200, "<html>oops</html>",
       R"("codex: 解析 OpenAI 响应 JSON 失败: expected value at line 1 column 1 | body: <html>oops</html>")"},
      {"no data", 200, R"({"created":1})",
       R"("codex: OpenAI 响应无 data 数组 | body: {\"created\":1}")"},
      {"url only", 200, R"({"data":[{"url":"https://example.com/a.png"}]})",
       R"("codex: OpenAI 响应 data 项无 b64_json（gpt-image-1 应返回 base64）")"},
      {"second without b64", 200, R"({"data":[{"b64_json":"iVBORw0KGgo="},{"url":"u"}]})",
       R"("codex: OpenAI 响应 data 项无 b64_json（gpt-image-1 应返回 base64）")"},
      {"padding missing", 200, R"({"data":[{"b64_json":"iVBORw0KGgo"}]})",
       R"("codex: base64 解码失败: Invalid input length: 11")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.answer("/v1/images/generations", c.status, c.body);
    auto r = generate({{"prompt", "p"}, {"referenceImages", json::array()}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.reply);
  }
  // Checked after all the cases, so a single picture ingested by any of them would show.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(changed_events(), 0u);
  EXPECT_TRUE(temp_files().empty()) << "pictures written before a failure are removed";

  // An empty list is no failure: nothing to ingest, and the library is still told.
  api_.answer("/v1/images/generations", 200, R"({"data":[]})");
  auto empty = generate({{"prompt", "p"}, {"referenceImages", json::array()}});
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, "[]");
  EXPECT_EQ(changed_events(), 1u);
}

TEST_F(OpenAiImages, NoRequestLeavesWithoutAKeyOrWithTheKeyInClear) {
  const fs::path missing = lib_.dir() / "nope.png";
  // A null key stands for a variable that is not set, and a key of blanks gets the same answer.
  // The base address is checked before anything is sent, and so is each reference file, whose
  // system error appears in the reply.
  const struct {
    const char* name;
    const char* key;
    std::string base;
    json refs;
    std::string reply;
  } cases[] = {
      {"blank key", "   ", api_.base_url() + "/v1", json::array(),
       R"("codex: 未设置 OPENAI_API_KEY 环境变量")"},
      {"no key", nullptr, api_.base_url() + "/v1", json::array(),
       R"("codex: 未设置 OPENAI_API_KEY 环境变量")"},
      {"plain http elsewhere", "k", "http://192.0.2.1/v1", json::array(),
       R"("codex: OPENAI_BASE_URL 必须是 https 地址（本机地址除外）: http://192.0.2.1/v1")"},
      {"not a url", "k", "api.openai.com", json::array(),
       R"("codex: OPENAI_BASE_URL 必须是 https 地址（本机地址除外）: api.openai.com")"},
      {"unreadable reference", "k", api_.base_url() + "/v1", json::array({missing.string()}),
       "\"codex: 读取参考图 " + missing.string() +
           " 失败: No such file or directory (os error 2)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These replace the fixture's values for one turn of the loop only.
    test::ScopedEnv key("OPENAI_API_KEY", c.key);
    test::ScopedEnv base("OPENAI_BASE_URL", c.base.c_str());
    auto r = generate({{"prompt", "p"}, {"referenceImages", c.refs}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, c.reply);
  }
  // Covers every case above: each was refused before the fake heard anything.
  EXPECT_TRUE(api_.requests().empty());
}

TEST_F(OpenAiImages, ASlowReplyHoldsOnlyItsOwnCall) {
  api_.answer("/v1/images/generations", 200, test::images_reply({red_}), /*held=*/true);
  api_.answer("/v1/images/edits", 200, test::images_reply({blue_}));
  // The call blocks until its reply comes, so it needs a thread of its own while the test goes on.
  auto slow = std::async(std::launch::async, [&] {
    return generate({{"prompt", "slow"}, {"referenceImages", json::array()}});
  });
  // Makes sure the slow request has arrived and is being held; otherwise the quick call might
  // simply have run first and proved nothing.
  ASSERT_TRUE(api_.wait_for_requests(1));

  const fs::path ref = test::write_photo(lib_.dir() / "ref.png", 16, 16, 2, test::ImageFormat::Png);
  // Having a reference sends this call to the edits path, whose answer is not held.
  auto quick = generate({{"prompt", "quick"}, {"referenceImages", {ref.string()}}});
  ASSERT_TRUE(quick.ok) << quick.text;
  EXPECT_EQ(stored_bytes(quick.value()[0]), blue_);

  // Must come before `get`, which would otherwise wait for a reply that is still held back.
  api_.release();
  auto held = slow.get();
  ASSERT_TRUE(held.ok) << held.text;
  EXPECT_EQ(stored_bytes(held.value()[0]), red_);
}

}  // namespace
}  // namespace qv::commands
