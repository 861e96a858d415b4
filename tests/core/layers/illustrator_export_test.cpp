/*
 * Runs export_illustrator against a fake pwsh from the source tree, so neither PowerShell nor
 * Illustrator is needed. FAKE_PWSH_MODE selects how the fake behaves, and FAKE_PWSH_CAPTURE names
 * the folder where the files it was handed can be read after the work folder is gone. The tests
 * follow one export from document to pictures and scripts, then to the checked result that
 * replaces the target, and look at what remains after a failure or a time-out. The last test
 * covers how find_powershell chooses its program.
 */
#include "core/layers/illustrator_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/error_text.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::core::layers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFakePwsh = fs::path(QV_SOURCE_DIR) / "tests/fakes/powershell/pwsh";

// Binary mode keeps CR LF intact for the line-end checks. A file that cannot be opened reads as an
// empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json picture_layer(const std::string& id, bool background, const std::string& url) {
  return {{"id", id},        {"background", background},
          {"visible", true}, {"x", 1},
          {"y", 2},          {"width", 8},
          {"height", 6},     {"opacity", 0.5},
          {"name", id},      {"dataUrl", url}};
}

json document() {
  const std::string png = test::data_url(
      "image/png", test::encode_picture(test::solid(8, 6, 1, 2, 3), test::ImageFormat::Png));
  // JPEG bytes under a PNG label: the ".jpg" name expected for this layer cannot come from the
  // label.
  const std::string jpeg = test::data_url(
      "image/png", test::encode_picture(test::solid(8, 6, 1, 2, 3), test::ImageFormat::Jpeg));
  json text_layer = picture_layer("t", false, png);
  text_layer["text"] = {{"content", "第一行\u2028第二行"},
                        {"fontFamily", "Missing Font"},
                        {"bold", false},
                        {"align", "center"},
                        {"color", "#102030"},
                        {"fontSize", 12},
                        {"lineHeight", 1.2},
                        {"letterSpacing", 0},
                        {"boxWidth", 16},
                        {"boxHeight", 12}};
  text_layer["textBackup"] = text_layer["text"];
  return {
      {"schemaVersion", 1},
      {"width", 20},
      {"height", 10},
      {"layers", {picture_layer("bg", true, png), text_layer, picture_layer("p", false, jpeg)}}};
}

class IllustratorTest : public ::testing::Test {
 protected:
  Result<std::string> run(const json& doc,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    IllustratorRunner runner{
        .powershell = kFakePwsh, .timeout = timeout, .temp_root = dir_.path() / "tmp"};
    return export_illustrator(files::real_file_env(), permit_, runner, target_.string(), doc);
  }
  // A missing "tmp" folder gives an empty list instead of an exception, because the error goes
  // into ec.
  std::vector<fs::path> work_folders() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "tmp", ec)) out.push_back(e.path());
    return out;
  }

  // Must stay above target_, whose initializer uses it; members are initialized in the order they
  // are declared.
  test::ScratchDir dir_;
  fs::path target_ = dir_.path() / "out.ai";
  std::mutex permit_;
};

TEST_F(IllustratorTest, WritesPicturesAndScriptsAndTheCheckedResult) {
  test::ScopedEnv capture("FAKE_PWSH_CAPTURE", (dir_.path() / "seen").c_str());
  test::ScopedEnv mode("FAKE_PWSH_MODE", "warn");
  std::ofstream(target_) << "old";
  auto done = run(document());
  ASSERT_TRUE(done) << test::error_text(done);
  EXPECT_EQ(*done, "字体未匹配，请在 Illustrator 中检查：Missing Font");
  EXPECT_EQ(read(target_), "%PDF-1.6 ai");
  EXPECT_TRUE(work_folders().empty());

  const fs::path seen = dir_.path() / "seen";
  // Pictures by index: the text layer uses up index 1; the format comes from the bytes.
  EXPECT_TRUE(fs::exists(seen / "layer-0.png"));
  EXPECT_FALSE(fs::exists(seen / "layer-1.png") || fs::exists(seen / "layer-1.jpg"));
  EXPECT_TRUE(fs::exists(seen / "layer-2.jpg"));
  EXPECT_EQ(read(seen / "export.ps1"), kIllustratorPowerShellScript);
  // The line above compares the script with its own constant and would accept an edited one; the
  // fixed length makes many such edits show up here.
  EXPECT_EQ(kIllustratorPowerShellScript.size(), 231u);

  const std::string folder = read(seen / "folder").substr(0, read(seen / "folder").size() - 1);
  EXPECT_TRUE(fs::path(folder).filename().string().starts_with("quorvelle-ai-"));
  const std::string jsx = read(seen / "export.jsx");
  ASSERT_TRUE(jsx.starts_with("\xEF\xBB\xBFvar data = {"));
  const auto end = jsx.find(";\n// ");
  ASSERT_NE(end, std::string::npos);
  // The JSON starts at offset 14: 3 bytes of byte-order mark plus the 11 characters of "var data =
  // ". It ends just before the semicolon found above.
  const std::string data_text = jsx.substr(14, end - 14);
  // Older JavaScript treats U+2028 as a line end, even inside a string literal, so a raw one would
  // break the script. It has to be there as an escape.
  EXPECT_EQ(data_text.find("\u2028"), std::string::npos);
  EXPECT_NE(data_text.find("\\u2028"), std::string::npos);
  const json data = json::parse(data_text);
  // The script saves into the work folder, not to the target, so the old target survives until the
  // result has been checked.
  EXPECT_EQ(data["output"], folder + "/output.ai");
  EXPECT_EQ(data["layers"][0]["file"], folder + "/layer-0.png");
  EXPECT_FALSE(data["layers"][1].contains("file"));
  EXPECT_EQ(data["layers"][2]["file"], folder + "/layer-2.jpg");
  for (const auto& l : data["layers"]) {
    EXPECT_FALSE(l.contains("dataUrl"));
    EXPECT_FALSE(l.contains("textBackup"));
  }
  EXPECT_EQ(data["layers"][1]["text"]["content"], "第一行\u2028第二行");
  // The body: a line feed after the data, then CR LF lines.
  const std::string body = jsx.substr(jsx.find("\r\n", end) + 2);
  EXPECT_TRUE(body.starts_with("(function () {\r\n"));
  EXPECT_TRUE(body.ends_with("})();\r\n"));
  // The first line feed in the body must be the second half of the first CR LF, which rules out a
  // bare line feed before it.
  EXPECT_EQ(body.find("\r\n"), body.find('\n') - 1);
}

TEST_F(IllustratorTest, TheWorkFolderIsPrivate) {
  test::ScopedEnv capture("FAKE_PWSH_CAPTURE", (dir_.path() / "seen").c_str());
  test::ScopedEnv mode("FAKE_PWSH_MODE", "hang");
  // The message says 3 minutes whatever timeout the runner has; here it is 1.5 seconds.
  EXPECT_EQ(test::error_text(run(document(), std::chrono::milliseconds(1500))),
            "Illustrator 未在 3 分钟内响应。请完成其启动或登录后重试；目标文件未改动");
  // Left in place after a time-out, so it can be looked at.
  auto folders = work_folders();
  ASSERT_EQ(folders.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folders[0].c_str(), &st), 0);
  // The folder must be exactly 0700, while the script only has to give group and others no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folders[0] / "export.jsx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(IllustratorTest, FailuresLeaveTheTargetAndRemoveTheFolder) {
  std::ofstream(target_) << "old";
  struct Case {
    const char* mode;
    std::string text;
  };
  // In each case the old target must survive and the work folder must go, unlike after a time-out.
  // Only "fail" adds the program's own message to the start-failed text; "nomarker" gives that
  // text alone.
  const std::vector<Case> cases = {
      {"fail", std::string(kIllustratorStartFailedText) +
                   "Illustrator.Application: class not registered\n"},
      {"nomarker", kIllustratorStartFailedText},
      {"exit2", "Illustrator 保存失败，目标文件未改动"},
      {"notpdf", "Illustrator 未返回有效工程文件"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv mode("FAKE_PWSH_MODE", c.mode);
    EXPECT_EQ(test::error_text(run(document())), c.text) << c.mode;
    EXPECT_EQ(read(target_), "old") << c.mode;
    EXPECT_TRUE(work_folders().empty()) << c.mode;
  }
}

TEST_F(IllustratorTest, ChecksBeforeAnyWork) {
  json doc = document();
  json wide = doc;
  // The size limit is inclusive: a width of 16349 is refused and 16348 still exports. The picture
  // itself stays 8 by 6, so it is the width in the document that counts.
  wide["layers"][2]["width"] = 16349;
  json edge = doc;
  edge["layers"][2]["width"] = 16348;
  json broken = doc;
  // Without this flag no layer is a background, which makes the document invalid.
  broken["layers"][0]["background"] = false;
  EXPECT_EQ(test::error_text(run(wide)), "图层尺寸超出 Illustrator 支持范围，请缩小后导出");
  EXPECT_TRUE(run(edge));
  EXPECT_EQ(test::error_text(run(json{{"width", 1}})), "缺少图层工程");
  EXPECT_EQ(test::error_text(run(broken)), "分层工程数据无效或超出大小限制");
  IllustratorRunner none{.powershell = std::nullopt, .temp_root = dir_.path() / "tmp"};
  EXPECT_EQ(test::error_text(
                export_illustrator(files::real_file_env(), permit_, none, target_.string(), doc)),
            kIllustratorStartFailedText);
  EXPECT_TRUE(work_folders().empty());
  // This runner has no PowerShell either, yet the error is about the path, so the path is checked
  // before the program is needed.
  EXPECT_EQ(test::error_text(export_illustrator(files::real_file_env(), permit_, none,
                                                (dir_.path() / "out.pdf").string(), doc)),
            "请选择有效的 .ai 文件保存路径");

  // A second export while one runs is refused at once.
  std::unique_lock held(permit_);
  // The busy message also comes ahead of the missing-PowerShell one.
  EXPECT_EQ(test::error_text(
                export_illustrator(files::real_file_env(), permit_, none, target_.string(), doc)),
            "已有 AI 导出正在执行，请稍后重试");
}

TEST(FindPowerShell, TheSettingThenPath) {
  test::ScratchDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::copy_file(kFakePwsh, dir.path() / "bin" / "powershell");
  {
    test::ScopedEnv set("QUORVELLE_POWERSHELL", "/opt/ps/pwsh");
    EXPECT_EQ(find_powershell(), fs::path("/opt/ps/pwsh"));
  }
  // An empty setting counts as none, so the search falls through to PATH for the rest of the test.
  test::ScopedEnv unset("QUORVELLE_POWERSHELL", "");
  {
    // The first PATH entry does not exist and has to be skipped without ending the search.
    const std::string both = (dir.path() / "none").string() + ":" + (dir.path() / "bin").string();
    test::ScopedEnv path("PATH", both.c_str());
    EXPECT_EQ(find_powershell(), dir.path() / "bin" / "powershell");
  }
  test::ScopedEnv path("PATH", (dir.path() / "none").c_str());
  EXPECT_EQ(find_powershell(), std::nullopt);
}

}  // namespace
}  // namespace qv::core::layers
