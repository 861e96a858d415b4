// "export.jsx" and "export.ps1" as the export hands them to PowerShell, compared byte for byte
// with the committed fixtures over a table of documents. The work folder's path, which changes
// from run to run, stands as {FOLDER} in the fixtures. QV_UPDATE_GOLDENS=1 writes them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/error_text.h"
#include "common/pictures.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "core/layers/illustrator_export.h"

namespace qv::core::layers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFakePwsh = fs::path(QV_SOURCE_DIR) / "tests/fakes/powershell/pwsh";
// These lie in the source tree, so an update run changes the checked-out files themselves.
const fs::path kFixtures = fs::path(QV_SOURCE_DIR) / "tests/fixtures/layers/illustrator";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, since that matches at every position.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The coordinates are json so that a case can pass 0 or 10.5 and have the number reach the script
// in its own form. The label is image/png for both formats, so a JPEG must be recognized by its
// bytes.
json picture(const std::string& name, test::ImageFormat format, json x, json y, int w, int h) {
  return {{"id", name},
          {"background", false},
          {"visible", true},
          {"x", x},
          {"y", y},
          {"width", w},
          {"height", h},
          {"opacity", 1},
          {"name", name},
          {"dataUrl", test::data_url("image/png",
                                     test::encode_picture(test::solid(w, h, 10, 20, 30), format))}};
}

json text(const std::string& name, const std::string& content, const std::string& align,
          bool bold) {
  json layer = picture(name, test::ImageFormat::Png, 2, 3, 16, 8);
  layer["text"] = {{"content", content}, {"fontFamily", "Source Han Sans SC"},
                   {"bold", bold},       {"align", align},
                   {"color", "#0A1b2C"}, {"fontSize", 14},
                   {"lineHeight", 1.25}, {"letterSpacing", 0.5},
                   {"boxWidth", 32},     {"boxHeight", 16}};
  return layer;
}

json document(int width, int height, json layers) {
  return {
      {"schemaVersion", 1}, {"width", width}, {"height", height}, {"layers", std::move(layers)}};
}

// The name also serves as the fixture's file name, the capture folder and the target's name, so it
// must be unique and valid in a path.
struct Case {
  const char* name;
  json document;
};

std::vector<Case> cases() {
  json background = picture("背景", test::ImageFormat::Png, 0, 0, 40, 30);
  background["background"] = true;
  // Covers a fractional and a negative position, a hidden layer and partial opacity in one
  // picture.
  json hidden = picture("隐藏的 JPEG", test::ImageFormat::Jpeg, 10.5, -2, 8, 6);
  hidden["visible"] = false;
  hidden["opacity"] = 0.25;
  json backed = text("标题", "第一行\n第二行", "center", true);
  backed["textBackup"] = backed["text"];
  // The "text" case gathers what is awkward inside a script literal: both kinds of quote, a
  // backslash, a closing script tag, U+2028, U+2029 and CR LF. "mixed" adds an empty text and a
  // layer with a textBackup.
  return {
      {"pictures", document(40, 30, {background, hidden})},
      {"text", document(40, 30,
                        {background,
                         text("引号\"与\\反斜杠</script>",
                              "段\u2028落\u2029分隔\r\n与 'quote' \"双引号\"", "right", false)})},
      {"mixed", document(64, 48, {background, backed, hidden, text("空", "", "left", false)})},
  };
}

TEST(IllustratorScripts, TheScriptsHandedToPowerShellMatchTheFixturesByteForByte) {
  test::ScratchDir dir;
  // Only the variable's presence counts, so setting it to 0 also rewrites the fixtures.
  const bool update = std::getenv("QV_UPDATE_GOLDENS") != nullptr;
  std::mutex permit;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A capture folder for each case keeps one case's files from being read as another's.
    const fs::path seen = dir.path() / c.name;
    test::ScopedEnv capture("FAKE_PWSH_CAPTURE", seen.c_str());
    IllustratorRunner runner{.powershell = kFakePwsh,
                             .timeout = std::chrono::seconds(60),
                             .temp_root = dir.path() / "tmp"};
    auto done =
        export_illustrator(files::real_file_env(), permit, runner,
                           (dir.path() / (std::string(c.name) + ".ai")).string(), c.document);
    // A failed export ends the whole test, since there is nothing to compare; a mere difference
    // below is reported and the next case still runs.
    ASSERT_TRUE(done) << test::error_text(done);

    const std::string folder_line = read(seen / "folder");
    const std::string folder = folder_line.substr(0, folder_line.size() - 1);
    const std::string jsx = replace_all(read(seen / "export.jsx"), folder, "{FOLDER}");
    const fs::path fixture = kFixtures / (std::string(c.name) + ".jsx");
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete new fixture and an update run compares equal.
    if (update) std::ofstream(fixture, std::ios::binary) << jsx;
    const std::string expected = read(fixture);
    // A missing fixture reads as empty and is therefore reported as a difference at byte 0.
    if (jsx != expected) {
      std::size_t at = 0;
      while (at < jsx.size() && at < expected.size() && jsx[at] == expected[at]) ++at;
      ADD_FAILURE() << "export.jsx differs from " << fixture << " at byte " << at << ": "
                    << json(jsx.substr(at, 60)).dump() << " vs "
                    << json(expected.substr(at, 60)).dump();
    }
    // The PowerShell script is the same for every document.
    test::run_program("cmp", {(seen / "export.ps1").string(), (kFixtures / "export.ps1").string()});
  }
}

}  // namespace
}  // namespace qv::core::layers
