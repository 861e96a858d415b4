/*
 * Tests how settings are loaded, saved and served by the get_settings and update_settings
 * commands. A SettingsState ties a file path to the values in memory, and a save must change both
 * or neither. Most tests therefore compare the snapshot and the file on disk. Loading is lenient,
 * with bad content giving the defaults, while the update command rejects a bad record.
 */
#include "lib/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "support/runtime.h"

namespace qv::lib {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::write_file;

// Compared byte for byte, so key order, the two-space indent and the lack of a final newline are
// all part of the file format.
const char kDefaultFile[] = R"({
  "screenshot_shortcuts": {
    "capture": "F1",
    "paste": "F3"
  },
  "theme": "light",
  "auto_analyze_on_ingest": false,
  "auto_analyze_prompt": "请描述这张图片并取名。严格按照以下格式回复：第一行只回复命名本身，不要有标点符号；第二行起回复图片的描述。不需要输出分类标签。",
  "library_root": null,
  "cloud_auto_understand": false,
  "board_shift_pick": false,
  "hide_project_assets": false,
  "canvas_show_asset_names": false,
  "generation_completion_popup": true,
  "generation_completion_sound": true,
  "samples_seeded": false,
  "dreamina_model_version": "5.0Pro",
  "qiv_image_classification_enabled": false,
  "qiv_api_key": null,
  "agent_mode_enabled": true,
  "agent_a_mode_enabled": false,
  "agent_b_mode_enabled": false,
  "agent_z_mode_enabled": false,
  "agent_g_mode_enabled": false,
  "agent_ds_mode_enabled": false
})";

TEST(Settings, DefaultsAndTheFileFormByteForByte) {
  // The size is in bytes: 63 characters of 3 bytes each in UTF-8 make 189.
  EXPECT_EQ(default_auto_analyze_prompt().size(), 189u);
  test::ScratchDir dir;
  // The test does not create the app folder, so the first save has to.
  const fs::path file = dir / "app" / "settings.json";
  auto state = load_settings(file).value();
  EXPECT_EQ(settings_snapshot(*state), default_settings());
  EXPECT_FALSE(fs::exists(file));  // nothing written until the first save

  ASSERT_TRUE(save_settings(*state, default_settings()).has_value());
  EXPECT_EQ(read_file(file), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it may hold an outside service's key
  EXPECT_FALSE(fs::exists(dir / "app" / "settings.json.tmp"));
}

TEST(Settings, LoadingRules) {
  struct Case {
    const char* name;
    std::string content;
    AppSettings expected;
    bool rewritten;
  };
  AppSettings dark;
  dark.theme = Theme::kDark;
  AppSettings f2;
  f2.screenshot_shortcuts.capture = "F2";
  AppSettings rooted;
  rooted.library_root = "/data/素材";
  // One bad value discards the whole record: in "bad theme spoils all" the valid samples_seeded is
  // lost too. The file is rewritten only when it holds a legacy key and the rest can be read.
  const Case cases[] = {
      {"empty object", "{}", default_settings(), false},
      {"empty file", "", default_settings(), false},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"dark\"}", default_settings(), false},
      {"not an object", "[1,2", default_settings(), false},
      {"bad theme spoils all", R"({"theme":"blue","samples_seeded":true})", default_settings(),
       false},
      {"wrong type spoils all", R"({"theme":"dark","board_shift_pick":1})", default_settings(),
       false},
      {"null where not allowed", R"({"theme":null})", default_settings(), false},
      {"legacy key rewrites", R"({"cloud_mock":true,"theme":"dark"})", dark, true},
      {"legacy key, unreadable record: left alone", R"({"cloud_mock":true,"theme":"blue"})",
       default_settings(), false},
      {"partial shortcuts", R"({"screenshot_shortcuts":{"capture":"F2"}})", f2, false},
      {"null root", R"({"library_root":null})", default_settings(), false},
      {"unknown key ignored", R"({"library_root":"/data/素材","future":1})", rooted, false},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const fs::path file = dir / "settings.json";
    write_file(file, c.content);
    auto state = load_settings(file);
    ASSERT_TRUE(state.has_value()) << c.name;
    EXPECT_EQ(settings_snapshot(**state), c.expected) << c.name;
    const std::string after = read_file(file);
    if (c.rewritten) {
      auto reread = json::parse(after);
      // The input had two keys. The rewrite drops cloud_mock, keeps theme and fills in the rest,
      // giving all 21 top-level keys.
      EXPECT_EQ(reread.size(), 21u) << c.name;
      EXPECT_FALSE(reread.contains("cloud_mock")) << c.name;
      EXPECT_EQ(reread["theme"], "dark") << c.name;
    } else {
      // Falling back to the defaults must not touch the file, so the user's text stays there to be
      // mended.
      EXPECT_EQ(after, c.content) << c.name;
    }
  }
}

TEST(Settings, UnreadableTextIsAnIoError) {
  test::ScratchDir dir;
  // The byte ff is not valid UTF-8. Unlike malformed JSON, which loads as the defaults, this makes
  // the load fail.
  write_file(dir / "settings.json", "{\"theme\":\"\xff\"}");
  auto r = load_settings(dir / "settings.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST(Settings, FailedSaveChangesNothing) {
  test::ScratchDir dir;
  const fs::path file = dir / "settings.json";
  // Loaded while nothing exists at the path, so the state holds the defaults before the folder
  // takes the file's place.
  auto state = load_settings(file).value();
  // A non-empty folder where the file should be: the rename over it fails.
  write_file(file / "keep", "x");
  AppSettings dark;
  dark.theme = Theme::kDark;
  auto r = save_settings(*state, dark);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(settings_snapshot(*state), default_settings());
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_TRUE(fs::exists(file / "keep"));
}

// Starts each test with settings that differ from the defaults in the shortcuts and library_root,
// both saved to disk, so a test can tell a kept value from a reset one. state_ is the object the
// commands work on, which lets tests inspect it directly.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  SettingsCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(commands::register_all_commands(dispatcher_, app_.deps).has_value());
    state_ = load_settings(dir_ / "settings.json").value();
    AppSettings s;
    s.screenshot_shortcuts = {"Ctrl+1", "Ctrl+2"};
    s.library_root = "/lib";
    EXPECT_TRUE(save_settings(*state_, s).has_value());
    // The handlers are already registered by now; they find the state through the shared deps when
    // a call starts.
    app_.deps->settings = state_;
  }
  ~SettingsCommandsTest() override { runtime_.shutdown(); }

  test::ScratchDir dir_;
  Runtime runtime_;
  test::TestApp app_;
  Dispatcher dispatcher_;
  std::shared_ptr<SettingsState> state_;
};

TEST_F(SettingsCommandsTest, GetShowsAllKeysInOrder) {
  auto r = test::call(dispatcher_, "get_settings", json::object());
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.text.starts_with(
      R"({"screenshot_shortcuts":{"capture":"Ctrl+1","paste":"Ctrl+2"},"theme":"light",)"));
  EXPECT_NE(r.text.find(R"("library_root":"/lib")"), std::string::npos);
  EXPECT_NE(r.text.find(R"("qiv_api_key":null,)"), std::string::npos);
  EXPECT_EQ(r.value().size(), 21u);
}

TEST_F(SettingsCommandsTest, UpdateReplacesAllButTheShortcuts) {
  // The record sent is partial. Keys it lacks take their defaults, so library_root goes from
  // "/lib" back to null, and the F9 and F8 it does send are ignored.
  auto r = test::call(
      dispatcher_, "update_settings",
      json{{"settings",
            {{"theme", "dark"}, {"screenshot_shortcuts", {{"capture", "F9"}, {"paste", "F8"}}}}}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  AppSettings expected;
  expected.theme = Theme::kDark;
  expected.screenshot_shortcuts = {"Ctrl+1", "Ctrl+2"};  // kept; library_root reset to default
  EXPECT_EQ(settings_snapshot(*state_), expected);
  EXPECT_EQ(load_settings(dir_ / "settings.json").value()->path(), dir_ / "settings.json");
  // Loads the file afresh, so this checks what was written and not just the state in memory.
  EXPECT_EQ(settings_snapshot(*load_settings(dir_ / "settings.json").value()), expected);

  // No value is checked beyond its type.
  ASSERT_TRUE(
      test::call(dispatcher_, "update_settings",
                 json{{"settings", {{"library_root", "/no/such"}, {"dreamina_model_version", ""}}}})
          .ok);
  EXPECT_EQ(settings_snapshot(*state_).library_root, "/no/such");
}

TEST_F(SettingsCommandsTest, BadRecordIsRejectedAndNothingWritten) {
  const std::string before = read_file(dir_ / "settings.json");
  // The same "blue" in a file would load silently as the defaults; sent to the command, it is an
  // error that names the argument.
  auto r = test::call(dispatcher_, "update_settings", json{{"settings", {{"theme", "blue"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value(),
            "invalid args `settings` for command `update_settings`: unknown variant `blue`, "
            "expected `light` or `dark`");
  EXPECT_EQ(read_file(dir_ / "settings.json"), before);
}

}  // namespace
}  // namespace qv::lib
