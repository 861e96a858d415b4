// The layer workspace through qv-test-host: a workspace saved and loaded back (the library as the
// sqlite3 shell reads it), flattened exports into the library, a PSD written and read back by
// ImageMagick, an Illustrator export through a stand-in PowerShell, and the cloud layer and text
// jobs on the fake backend, found again by their keys by a restarted program and never created
// twice.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/cloud_host.h"
#include "common/library_checks.h"
#include "common/pictures.h"
#include "common/python_oracle.h"
#include "common/scratch_dir.h"
#include "common/secret_service.h"
#include "common/test_host.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/cloud_backend/layer_route.h"
#include "fakes/https_server.h"
#include "support/base64.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A refused save answers with this text as a JSON string, so the test compares it whole.
constexpr char kLayerInvalid[] = "分层工程数据无效或超出大小限制";
const fs::path kLayerPwsh = fs::path(QV_SOURCE_DIR) / "tests/fakes/powershell/pwsh";

// Shade is the one colour value callers choose, so layers with different shades carry different
// image data.
std::string layer_png_url(std::uint32_t w, std::uint32_t h, std::uint8_t shade) {
  return test::data_url(
      "image/png", test::encode_picture(test::solid(w, h, shade, 90, 140), test::ImageFormat::Png));
}

// The id doubles as the layer's name, and the encoded picture has exactly the declared width and
// height. A test that needs a layer whose fields and picture disagree has to alter the JSON
// afterwards.
json layer_picture(const std::string& id, bool background, std::uint32_t w, std::uint32_t h,
                   std::uint8_t shade) {
  return {{"id", id},        {"background", background},
          {"visible", true}, {"x", 0},
          {"y", 0},          {"width", w},
          {"height", h},     {"opacity", 1},
          {"name", id},      {"dataUrl", layer_png_url(w, h, shade)}};
}

// A background and a half-transparent "人物" layer moved by 10.5 pixels.
json layer_document() {
  // The 8-pixel-wide layer moved to 10.5 spans 10.5 to 18.5, inside the 24-pixel canvas. The
  // fractions also make the round trip and the key in the export test cover numbers that are not
  // whole.
  json person = layer_picture("人物", false, 8, 6, 200);
  person["x"] = 10.5;
  person["opacity"] = 0.5;
  // The order of the layers matters to the tests: index 0 is the background, whose name the
  // workflow export takes, and index 1 is the layer the save test moves.
  return {{"schemaVersion", 1},
          {"width", 24},
          {"height", 16},
          {"layers", {layer_picture("背景", true, 24, 16, 30), person}}};
}

// Nothing is escaped, so it suits only text without a single quote, such as the ids the host
// returns.
std::string layer_sql_literal(const std::string& s) { return "'" + s + "'"; }

// Each test gets its own scratch directory, fake backend and host process. Members are destroyed
// in reverse order of declaration: the events first, then the host they were built from, then the
// route and the backend, and the directory last.
class LayerHostTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step reads: the backend needs the certificate files, the
  // configuration is written from the running backend, and the host is started with the path of
  // that configuration.
  void SetUp() override {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    fake_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    route_.emplace(*fake_);
    config_ = test::write_cloud_config(dir_.path(), *fake_, dir_ / "cert.pem");
    // This becomes the host's TMPDIR. It must exist before the start, and the Illustrator test
    // later expects to find it empty.
    fs::create_directories(dir_ / "tmp");
    start();
  }

  // Kept apart from SetUp so that a test can start a second program on the same directory, keyring
  // and backend. Reset events_ and then host_ before calling it again, because events_ is built
  // from *host_.
  void start() {
    host_.emplace(dir_.path(),
                  std::map<std::string, std::optional<std::string>>{
                      {"QUORVELLE_POWERSHELL", kLayerPwsh.string()},
                      {"FAKE_PWSH_CAPTURE", (dir_ / "pwsh-seen").string()},
                      {"TMPDIR", (dir_ / "tmp").string()}},
                  std::vector<std::string>{"--cloud-config", config_.string()});
    events_.emplace(*host_);
  }

  // A picture imported into the library; its id.
  std::string import_picture() {
    // The size equals the canvas of layer_document(), and the file's stem, "source", is what the
    // exported names begin with, as in "source-背景".
    const auto source = test::write_photo(dir_ / "in" / "source.png", 24, 16, 3);
    const json imported = host_->invoke("import_files", {{"sources", {source.string()}}});
    EXPECT_EQ(imported.size(), 1u);
    // EXPECT_EQ does not end the helper, so an empty reply gets here; at(0) then throws instead of
    // reading past the end.
    return imported.at(0)["id"];
  }

  // Gives the outcome as data, so a test can compare a refusal and its text in one step: {false,
  // "PSD 编码无效"}. Parsing runs with exceptions off, so a body that is not JSON becomes a discarded
  // value and fails the comparison instead of throwing.
  std::pair<bool, json> call(const std::string& name, const json& args) {
    auto call = host_->start_invoke(name, args);
    auto [status, body] = test::TestHost::answer_of(call);
    return {status == 200, json::parse(body, nullptr, false)};
  }

  // Must stay the first member: keyring_ is initialised from it, and the files of all the others
  // lie under it.
  test::ScratchDir dir_;
  test::SecretServiceSession keyring_{dir_ / "keyring"};
  // Optional because it can only be built once SetUp has written the certificate; route_ in turn
  // is built on it.
  std::optional<test::FakeCloudBackend> fake_;
  std::optional<test::LayerJobsRoute> route_;
  fs::path config_;
  // Optional so that the restart test can end the program and start() can put a new one in its
  // place.
  std::optional<test::TestHost> host_;
  std::optional<test::HostEvents> events_;
};

// The database row holds only a file name and the workspace itself lies in the library's "layers"
// folder, so the test follows both: the row through sqlite3 and the file on disk.
TEST_F(LayerHostTest, AWorkspaceIsSavedLoadedAndReplaced) {
  const std::string asset = import_picture();
  const fs::path db = test::library_db(*host_);
  // An asset without a saved workspace loads as JSON null, which is what json() makes, and not as
  // an error.
  EXPECT_EQ(host_->invoke("layer_workspace_load", {{"assetId", asset}}), json());

  // The last member is not part of the layer format used elsewhere here. The load below must give
  // it back, so a save may not drop members it does not know.
  const json workspace = {{"document", layer_document()}, {"pending", nullptr}, {"自定义", "保留"}};
  EXPECT_EQ(
      host_->invoke_text("layer_workspace_save", {{"assetId", asset}, {"workspace", workspace}}),
      "null");
  // This equality compares numbers by value, so 1 and 1.0 count as the same; it does not show how
  // a number was spelled in the file.
  EXPECT_EQ(host_->invoke("layer_workspace_load", {{"assetId", asset}}), workspace);
  const std::string first =
      test::run_sqlite(db, "SELECT payload FROM analyses WHERE kind = 'layer_workspace';");
  EXPECT_EQ(first.size(), 32u) << first;  // the 31-byte file name and the shell's line feed
  const fs::path layers =
      fs::path(host_->invoke("library_root", json::object()).get<std::string>()) / "layers";
  EXPECT_TRUE(fs::is_regular_file(layers / first.substr(0, 31)));

  // A second save: one row still, a new file, the old one gone.
  json moved = workspace;
  // Only one coordinate changes, yet the payload must name a different file afterwards.
  moved["document"]["layers"][1]["x"] = 3;
  ASSERT_EQ(host_->invoke_text("layer_workspace_save", {{"assetId", asset}, {"workspace", moved}}),
            "null");
  EXPECT_EQ(test::run_sqlite(db, "SELECT count(*) FROM analyses WHERE kind = 'layer_workspace';"),
            "1\n");
  const std::string second =
      test::run_sqlite(db, "SELECT payload FROM analyses WHERE kind = 'layer_workspace';");
  EXPECT_NE(second, first);
  EXPECT_FALSE(fs::exists(layers / first.substr(0, 31)));
  EXPECT_EQ(
      host_->invoke("layer_workspace_load", {{"assetId", asset}})["document"]["layers"][1]["x"], 3);
  EXPECT_EQ(host_->invoke("layer_workspace_asset_ids", json::object()), json::array({asset}));

  // Refusals change nothing.
  json broken = workspace;
  // These are written with a decimal point, as 1.0 and 100.0, so the host receives floating-point
  // numbers where layer_document() has integers.
  broken["document"]["schemaVersion"] = 1.0;
  broken["document"]["width"] = 100.0;
  EXPECT_EQ(call("layer_workspace_save", {{"assetId", asset}, {"workspace", broken}}),
            (std::pair<bool, json>{false, kLayerInvalid}));
  json bad_picture = workspace;
  // Four base64 characters give three bytes, fewer than the eight of a PNG signature: the data URL
  // is well formed but holds no picture.
  bad_picture["document"]["layers"][0]["dataUrl"] = "data:image/png;base64,AAAA";
  EXPECT_FALSE(
      call("layer_workspace_save", {{"assetId", asset}, {"workspace", bad_picture}}).first);
  // The row still names the file of the second save, so neither refusal replaced it.
  EXPECT_EQ(test::run_sqlite(db, "SELECT payload FROM analyses WHERE kind = 'layer_workspace';"),
            second);
  EXPECT_EQ(test::run_sqlite(db, "PRAGMA integrity_check;"), "ok\n");
}

TEST_F(LayerHostTest, FlattenedExportsLandInTheLibrary) {
  const std::string source = import_picture();
  const fs::path db = test::library_db(*host_);
  const std::string flat = layer_png_url(24, 16, 77);

  // Outside workflow mode the name is the source's stem with a fixed ending, and no project is
  // given.
  const json plain = host_->invoke("layer_export", {{"assetId", source},
                                                    {"document", layer_document()},
                                                    {"dataUrl", flat},
                                                    {"projectId", nullptr},
                                                    {"workflow", false}});
  EXPECT_EQ(plain["source"], "layer-edit") << plain;
  EXPECT_EQ(plain["name"], "source-分层编辑");
  ASSERT_TRUE(events_->read_until([](const std::vector<json>& seen) {
    return !seen.empty() && seen.back()["event"] == "library://assets-changed";
  }));

  // Workflow mode: hidden, named after the first visible layer, and given back for the same
  // document however its members are ordered.
  const std::string project = test::project_with_thread(*host_, "分层");
  // The picture is the same as in the plain export; the project and the workflow flag are what
  // differ.
  const json first = host_->invoke("layer_export", {{"assetId", source},
                                                    {"document", layer_document()},
                                                    {"dataUrl", flat},
                                                    {"projectId", project},
                                                    {"workflow", true}});
  EXPECT_EQ(first["name"], "source-背景") << first;
  EXPECT_EQ(first["library_hidden"], true) << first;
  // The picture sent here is too short to be a PNG, so getting the first id back shows that the
  // earlier product answered and no new one was made from this data.
  const json again =
      host_->invoke("layer_export", {{"assetId", source},
                                     {"document", json::parse(layer_document().dump())},
                                     {"dataUrl", "data:image/png;base64,AAAA"},
                                     {"projectId", project},
                                     {"workflow", true}});
  EXPECT_EQ(again["id"], first["id"]);
  // One row from the plain export and one from the first workflow export; the repeated call added
  // none.
  EXPECT_EQ(test::run_sqlite(db, "SELECT count(*) FROM assets WHERE source = 'layer-edit';"),
            "2\n");
  // The key is the SHA-256 of the source id, a zero byte and the document as compact JSON with
  // sorted keys and unescaped UTF-8. Python works it out independently, so a change in how the
  // host spells the document, for instance 10.5 or a Chinese name, shows up here. Both programs
  // end their output with a line feed, so the texts compare directly.
  const std::string key =
      test::run_sqlite(db, "SELECT payload FROM analyses WHERE kind = 'workflow_layer_product';");
  EXPECT_EQ(key, test::run_python3("import sys,json,hashlib\n"
                                   "d=json.loads(sys.stdin.read())\n"
                                   "b=b'" +
                                       source +
                                       "\\x00'+json.dumps(d,sort_keys=True,separators=(',',':'),"
                                       "ensure_ascii=False).encode()\n"
                                       "print(hashlib.sha256(b).hexdigest())",
                                   layer_document().dump()));
  // The stored picture is the flattened one, whole.
  const std::string store = test::run_sqlite(
      db, "SELECT store_path FROM assets WHERE id = " + layer_sql_literal(first["id"]) + ";");
  // The last character of the query's output is the shell's line feed, which is not part of the
  // path.
  EXPECT_NE(test::run_program("vipsheader", {store.substr(0, store.size() - 1)}).find("24x16"),
            std::string::npos);
  // The workflow export must also have been added to the project it was given, exactly once.
  EXPECT_EQ(test::run_sqlite(db, "SELECT count(*) FROM project_assets WHERE project_id = " +
                                     layer_sql_literal(project) +
                                     " AND asset_id = " + layer_sql_literal(first["id"]) + ";"),
            "1\n");
  // SQLite prints one row for each broken reference, so empty output means there is none.
  EXPECT_EQ(test::run_sqlite(db, "PRAGMA foreign_key_check;"), "");
}

// The page's PSD bytes written over the chosen file and read back by ImageMagick; refusals
// leave the old file whole.
TEST_F(LayerHostTest, APsdIsWrittenWholeAndRefusalsKeepTheOldFile) {
  // ImageMagick makes the sample, so the bytes come from a PSD writer independent of the host. The
  // parentheses keep the label and the 10-pixel shift on the second picture alone.
  const fs::path made = dir_ / "made.psd";
  test::write_photo(dir_ / "a.png", 24, 16, 1);
  test::write_photo(dir_ / "b.png", 8, 6, 2);
  test::run_program("convert", {(dir_ / "a.png").string(), "(", (dir_ / "b.png").string(), "-set",
                                "label", "人物", "-repage", "+10+0", ")", made.string()});
  const std::string bytes = test::read_file(made);
  // Stops the test if convert produced no PSD, since the later checks all build on these bytes.
  ASSERT_TRUE(bytes.starts_with("8BPS"));

  // Folder and file both have Chinese names, and the target already has content, so one export
  // covers such paths as well as replacement. The folder is used for nothing else, which lets the
  // end of the test count its entries.
  const fs::path target = dir_ / "导出" / "海报.psd";
  fs::create_directories(target.parent_path());
  test::write_file(target, "old");
  // The exclamation mark is outside the base64 alphabet, so this is refused at decoding, with its
  // own message.
  EXPECT_EQ(call("layer_export_psd", {{"path", target.string()}, {"base64", "8BPS!"}}),
            (std::pair<bool, json>{false, "PSD 编码无效"}));
  // This decodes without trouble, but the result begins with GIF89a and not with the PSD
  // signature, although a whole PSD follows.
  EXPECT_EQ(call("layer_export_psd",
                 {{"path", target.string()}, {"base64", b64::encode("GIF89a" + bytes)}}),
            (std::pair<bool, json>{false, "PSD 数据无效或超出导出限制"}));
  // The bytes are the good ones; only the .png ending of the path is wrong.
  EXPECT_FALSE(call("layer_export_psd",
                    {{"path", (dir_ / "海报.png").string()}, {"base64", b64::encode(bytes)}})
                   .first);
  EXPECT_EQ(test::read_file(target), "old");

  EXPECT_EQ(host_->invoke_text("layer_export_psd",
                               {{"path", target.string()}, {"base64", b64::encode(bytes)}}),
            "null");
  EXPECT_EQ(test::read_file(target), bytes);
  // The format prints canvas size and offsets for each image in the file and leaves out the file
  // name, so the outputs for two different paths can be compared as they are.
  EXPECT_EQ(test::run_program("identify", {"-format", "%W|%H|%X|%Y\\n", target.string()}),
            test::run_program("identify", {"-format", "%W|%H|%X|%Y\\n", made.string()}));
  // Nothing else left beside the target.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

// The Illustrator export through the stand-in PowerShell the host finds in QUORVELLE_POWERSHELL.
TEST_F(LayerHostTest, AnIllustratorExportRunsThroughTheConfiguredPowerShell) {
  const fs::path target = dir_ / "海报.ai";
  // Old content first, so the check below proves replacement and not just creation.
  test::write_file(target, "old");
  EXPECT_EQ(
      host_->invoke("layer_export_ai", {{"path", target.string()}, {"document", layer_document()}}),
      "");
  EXPECT_EQ(test::read_file(target), "%PDF-1.6 ai");
  const fs::path seen = dir_ / "pwsh-seen";
  // The document has two layers, and their pictures are numbered from 0.
  EXPECT_TRUE(fs::exists(seen / "layer-0.png"));
  EXPECT_TRUE(fs::exists(seen / "layer-1.png"));
  // The size is pinned to the byte, so an edit to the generated script changes this number.
  EXPECT_EQ(fs::file_size(seen / "export.ps1"), 231u);
  // The work folder was private to the export and is gone.
  const std::string folder = test::read_file(seen / "folder");
  // The recorded path ends in a line feed, which is cut off. Its parent is the TMPDIR given in
  // start(), so the work folder was made directly under it.
  EXPECT_EQ(fs::path(folder.substr(0, folder.size() - 1)).parent_path(), dir_ / "tmp");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));

  // A document without members is refused, and the file from the export above must survive.
  EXPECT_EQ(call("layer_export_ai", {{"path", target.string()}, {"document", json::object()}}),
            (std::pair<bool, json>{false, "缺少图层工程"}));
  EXPECT_EQ(test::read_file(target), "%PDF-1.6 ai");
}

// A layer job created, the program restarted, the job found again by its key and never created
// twice; then a text recognition job the same way, looked up in the hosted table first.
TEST_F(LayerHostTest, CloudJobsAreFoundByKeyAfterARestartAndNeverCreatedTwice) {
  test::sign_in_by_email(*host_, *events_, *fake_);
  route_->set_layer_job(1);
  const json quote =
      host_->invoke("layer_cloud_request", {{"request", {{"action", "layer_quote"}}}});
  EXPECT_EQ(quote["services"][0]["service"], "image_layer_decompose") << quote;

  // This request has no "action" member, unlike the quote, lookup and cancel requests; without one
  // it is a creation.
  const json creation = {{"idempotency_key", "layers-host-1"},
                         {"media", "image"},
                         {"service", "image_layer_decompose"},
                         {"prompt", ""}};
  const json created = host_->invoke("layer_cloud_request", {{"request", creation}});
  EXPECT_EQ(created["status"], "queued") << created;
  // An unknown key is an ordinary answer with its own status, not a failed call.
  EXPECT_EQ(host_->invoke("layer_cloud_request",
                          {{"request", {{"action", "get_by_key"}, {"idempotency_key", "other"}}}}),
            (json{{"status", "not_found"}}));

  const std::string jpeg =
      b64::encode(test::encode_picture(test::solid(6, 4, 9, 9, 9), test::ImageFormat::Jpeg));
  // The key contains & and =, which have meaning in a query string. Put into the address
  // unescaped, it would add a second "select" parameter; the loop at the end checks that it does
  // not.
  const json text_job = {{"action", "create"},
                         {"idempotency_key", "a&select=*"},
                         {"image", {{"mime", "image/jpeg"}, {"base64", jpeg}}}};
  EXPECT_EQ(host_->invoke("layer_text_request", {{"request", text_job}})["status"], "queued");

  // A new program on the same data: the account is the stored refresh token.
  events_.reset();
  // The backend and its route keep running, so the jobs outlive the program, while the directory
  // and keyring hold what the new one needs to be signed in.
  host_.reset();
  start();
  const json by_key = {{"action", "get_by_key"}, {"idempotency_key", "layers-host-1"}};
  EXPECT_EQ(host_->invoke("layer_cloud_request", {{"request", by_key}})["status"], "running");
  // The page resends its creation: the same job answers.
  EXPECT_EQ(host_->invoke("layer_cloud_request", {{"request", creation}})["job_id"],
            created["job_id"]);
  const json done = host_->invoke("layer_cloud_request", {{"request", by_key}});
  EXPECT_EQ(done["status"], "succeeded") << done;
  EXPECT_EQ(done["layer_result"]["document"]["width"], 4) << done;
  EXPECT_EQ(route_->layer_jobs(), 1u);
  // The creation was sent once before the restart and once after it. Both requests reached the
  // backend, which still has a single job, because they carry the same key.
  EXPECT_EQ(route_->layer_creations(), 2u);
  // The package was fetched from the function's origin without the account's headers.
  const auto fetched = fake_->requests_to(test::layer_package_path());
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_FALSE(fetched[0].headers.contains("authorization"));
  EXPECT_FALSE(fetched[0].headers.contains("apikey"));

  // A refused creation is an answer for the page; a cancelled job stays cancelled.
  fake_->script(
      test::CloudAccount::function_path("generate-proxy"),
      {test::ScriptedReply{.status = 402, .body = R"({"error":{"message":"积分不足"}})"}});
  json second = creation;
  // A new key makes this a separate job; everything else is the same as in the first creation.
  second["idempotency_key"] = "layers-host-2";
  // The backend's 402 does not fail the call: the page gets a status of "rejected" with the
  // backend's error object inside.
  EXPECT_EQ(host_->invoke("layer_cloud_request", {{"request", second}}),
            (json{{"status", "rejected"}, {"error", {{"message", "积分不足"}}}}));
  // Only one refusal was scripted, so the same request now goes through: a refused key is not used
  // up.
  EXPECT_EQ(host_->invoke("layer_cloud_request", {{"request", second}})["status"], "queued");
  const json cancel = {{"action", "cancel"}, {"idempotency_key", "layers-host-2"}};
  EXPECT_EQ(host_->invoke("layer_cloud_request", {{"request", cancel}})["status"], "cancelled");
  EXPECT_EQ(
      host_->invoke("layer_cloud_request",
                    {{"request",
                      {{"action", "get_by_key"}, {"idempotency_key", "layers-host-2"}}}})["status"],
      "cancelled");
  // Two keys, two jobs: the refused attempt left none behind.
  EXPECT_EQ(route_->layer_jobs(), 2u);

  // The text job: the row answers, so the creation is not sent again.
  EXPECT_EQ(host_->invoke("layer_text_request", {{"request", text_job}})["status"], "queued");
  // The result is JSON kept as text. It must come back as that same string in "text", not as a
  // parsed object.
  route_->finish_text_job("a&select=*", R"({"text":"你好","color":"#000000"})");
  const json text = host_->invoke("layer_text_request", {{"request", text_job}});
  EXPECT_EQ(text, (json{{"status", "succeeded"},
                        {"text", R"({"text":"你好","color":"#000000"})"},
                        {"error", {{"code", nullptr}, {"message", nullptr}}}}));
  // The text job was requested three times, once before the restart and twice after it, but only
  // the first request led to a creation.
  EXPECT_EQ(route_->text_creations(), 1u);
  // Every lookup carried the key as one parameter.
  for (const auto& q : route_->table_queries()) {
    // The & inside the key has become %26, so the key stays one value; the = and * are left as
    // they are.
    EXPECT_EQ(q,
              "select=status,result_text,error_code,safe_message&idempotency_key=eq.a%26select=*&"
              "limit=1");
  }
}

}  // namespace
}  // namespace qv::shell
