// The texts a page sees for arguments it got wrong, for every command that takes arguments.
// The first key that fails decides the text, so each command's keys are listed in the order
// they are looked up, and each case makes exactly one key the first to fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/dispatcher.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

// The JSON shape a key expects. It selects the wrong value to send and the text that must come
// back. The last three are records or lists of records, which valid_value cannot build, so such a
// key has to be the last of its command.
enum class Kind { kText, kInt, kTexts, kBool, kViewFilter, kSettings, kSections };

struct Key {
  const char* name;
  Kind kind;
  // When false, null counts as no value and the lookup moves on to the next key.
  bool required;
};

struct Command {
  const char* name;
  // The order is part of what is tested: listing two keys the wrong way round makes the test
  // expect the wrong key in the message. The list must not be empty, because the test reads its
  // front.
  std::vector<Key> keys;  // in lookup order
};

constexpr bool kReq = true;
constexpr bool kOpt = false;

// The table is built once, on the first call, and shared by reference. A command that takes
// arguments is covered only if it has a row here; one without arguments cannot be listed, since
// each row needs a first key.
const std::vector<Command>& commands_with_arguments() {
  using enum Kind;
  static const std::vector<Command> table = {
      // folders and collections
      {"create_folder", {{"name", kText, kReq}, {"parentId", kText, kOpt}}},
      {"create_smart_folder", {{"name", kText, kReq}, {"smartQuery", kText, kReq}}},
      {"rename_folder", {{"id", kText, kReq}, {"name", kText, kReq}}},
      {"delete_folder", {{"id", kText, kReq}}},
      {"move_assets_to_folder", {{"assetIds", kTexts, kReq}, {"folderId", kText, kReq}}},
      {"create_collection", {{"name", kText, kReq}}},
      {"list_asset_collections", {{"assetId", kText, kReq}}},
      {"add_asset_to_collection", {{"assetId", kText, kReq}, {"collectionId", kText, kReq}}},
      {"remove_asset_from_collection", {{"assetId", kText, kReq}, {"collectionId", kText, kReq}}},
      // prompts and presets
      {"create_prompt", {{"title", kText, kOpt}, {"body", kText, kReq}, {"kind", kText, kOpt}}},
      {"update_prompt", {{"id", kText, kReq}, {"title", kText, kOpt}, {"body", kText, kReq}}},
      {"delete_prompt", {{"id", kText, kReq}}},
      {"link_prompt", {{"assetId", kText, kReq}, {"promptId", kText, kReq}, {"role", kText, kReq}}},
      {"unlink_prompt", {{"assetId", kText, kReq}, {"promptId", kText, kReq}}},
      {"list_prompts_by_asset", {{"assetId", kText, kReq}}},
      {"assemble_pack", {{"assetIds", kTexts, kReq}}},
      {"create_preset", {{"name", kText, kReq}, {"body", kText, kReq}}},
      {"update_preset", {{"id", kText, kReq}, {"name", kText, kReq}, {"body", kText, kReq}}},
      {"delete_preset", {{"id", kText, kReq}}},
      // listings
      {"list_assets",
       {{"folderId", kText, kOpt},
        {"projectId", kText, kOpt},
        {"limit", kInt, kOpt},
        {"offset", kInt, kOpt}}},
      {"list_assets_by_collection",
       {{"collectionId", kText, kReq},
        {"projectId", kText, kOpt},
        {"limit", kInt, kOpt},
        {"offset", kInt, kOpt}}},
      {"count_assets", {{"projectId", kText, kOpt}}},
      {"get_assets_by_ids", {{"assetIds", kTexts, kReq}}},
      {"list_library_view", {{"filter", kViewFilter, kReq}}},
      {"search_assets",
       {{"query", kText, kReq}, {"projectId", kText, kOpt}, {"limit", kInt, kOpt}}},
      {"list_assets_smart",
       {{"query", kText, kReq},
        {"projectId", kText, kOpt},
        {"limit", kInt, kOpt},
        {"offset", kInt, kOpt}}},
      // colours
      {"palette_overview", {{"projectId", kText, kOpt}}},
      {"list_assets_by_color",
       {{"bucket", kText, kReq},
        {"folderId", kText, kOpt},
        {"projectId", kText, kOpt},
        {"limit", kInt, kOpt},
        {"offset", kInt, kOpt}}},
      {"file_colors", {{"path", kText, kReq}}},
      // tags
      {"list_tags", {{"source", kText, kOpt}, {"projectId", kText, kOpt}}},
      {"list_asset_tags", {{"assetId", kText, kReq}}},
      {"set_asset_tags",
       {{"assetId", kText, kReq}, {"names", kTexts, kReq}, {"source", kText, kReq}}},
      // analyses and captions
      {"list_analyses_by_asset", {{"assetId", kText, kReq}}},
      {"delete_analysis", {{"id", kText, kReq}}},
      {"update_caption_sections", {{"id", kText, kReq}, {"sections", kSections, kReq}}},
      {"list_captioned_asset_ids", {{"projectId", kText, kOpt}}},
      {"list_prompted_assets", {{"projectId", kText, kOpt}}},
      {"get_prompted_asset", {{"assetId", kText, kReq}}},
      // generation history
      {"generation_history", {{"assetId", kText, kReq}, {"projectId", kText, kOpt}}},
      {"list_generation_group", {{"assetId", kText, kReq}, {"projectId", kText, kOpt}}},
      {"list_generation_groups", {{"assetIds", kTexts, kReq}, {"projectId", kText, kOpt}}},
      {"recent_gen_sessions", {{"limit", kInt, kOpt}}},
      // files of assets
      {"export_assets_zip", {{"assetIds", kTexts, kReq}, {"path", kText, kReq}}},
      {"rename_asset", {{"id", kText, kReq}, {"newName", kText, kReq}}},
      {"delete_asset", {{"id", kText, kReq}}},
      {"delete_asset_with_mode",
       {{"id", kText, kReq}, {"mode", kText, kReq}, {"projectId", kText, kOpt}}},
      {"set_canvas_asset_library_visibility",
       {{"projectId", kText, kReq}, {"assetId", kText, kReq}, {"visible", kBool, kReq}}},
      {"reveal_path_in_explorer", {{"path", kText, kReq}}},
      {"open_path_with_system", {{"path", kText, kReq}}},
      {"reveal_asset_folder", {{"id", kText, kReq}}},
      // imports
      {"import_files", {{"sources", kTexts, kReq}, {"projectId", kText, kOpt}}},
      {"import_folder", {{"path", kText, kReq}, {"projectId", kText, kOpt}}},
      {"import_image_bytes",
       {{"dataUrl", kText, kReq},
        {"fileName", kText, kOpt},
        {"projectId", kText, kOpt},
        {"source", kText, kReq}}},
      {"read_image_data_url", {{"path", kText, kReq}}},
      {"save_annotated_image",
       {{"dataUrl", kText, kReq},
        {"fileName", kText, kReq},
        {"projectId", kText, kOpt},
        {"annotationJson", kText, kReq}}},
      {"save_annotation_temp",
       {{"dataUrl", kText, kReq}, {"fileName", kText, kReq}, {"annotationJson", kText, kOpt}}},
      // the rest
      {"file_workspace_save_records", {{"root", kText, kReq}}},
      {"file_workspace_restore_preview", {{"root", kText, kReq}, {"recursive", kBool, kReq}}},
      {"file_workspace_restore",
       {{"root", kText, kReq}, {"recursive", kBool, kReq}, {"token", kText, kReq}}},
      {"update_settings", {{"settings", kSettings, kReq}}},
      {"ping", {{"name", kText, kReq}}},
  };
  return table;
}

// Gives a value of the wrong JSON type: the string "x" for numbers, lists of texts and booleans,
// and the integer 1 for the other kinds. wrong_reason quotes these exact values, so the two
// functions must change together.
json wrong_value(Kind kind) {
  switch (kind) {
    case Kind::kInt:
    case Kind::kTexts:
    case Kind::kBool:
      return "x";
    default:
      return 1;
  }
}

// The message for the value wrong_value sends. For kInt that value is "x", so the text names
// string "x" as found and i64 as expected. kTexts and kSections both expect a sequence but differ
// in what was found, because one is sent "x" and the other 1.
std::string wrong_reason(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "invalid type: integer `1`, expected a string";
    case Kind::kInt:
      return "invalid type: string \"x\", expected i64";
    case Kind::kTexts:
      return "invalid type: string \"x\", expected a sequence";
    case Kind::kBool:
      return "invalid type: string \"x\", expected a boolean";
    case Kind::kViewFilter:
      return "invalid type: integer `1`, expected struct LibraryViewFilter";
    case Kind::kSettings:
      return "invalid type: integer `1`, expected struct AppSettings";
    case Kind::kSections:
      return "invalid type: integer `1`, expected a sequence";
  }
  // Reached only for a value outside the enum. The switch has no default, which lets a compiler
  // warn when a new kind is added without a text.
  return {};
}

// The message for null in a required key. The value found is the same for each kind, so here
// kTexts and kSections can share one text.
std::string null_reason(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "invalid type: null, expected a string";
    case Kind::kInt:
      return "invalid type: null, expected i64";
    case Kind::kTexts:
    case Kind::kSections:
      return "invalid type: null, expected a sequence";
    case Kind::kBool:
      return "invalid type: null, expected a boolean";
    case Kind::kViewFilter:
      return "invalid type: null, expected struct LibraryViewFilter";
    case Kind::kSettings:
      return "invalid type: null, expected struct AppSettings";
  }
  return {};
}

// A value of the right type; only keys that are followed by others need one.
json valid_value(Kind kind) {
  switch (kind) {
    case Kind::kText:
      return "v";
    case Kind::kInt:
      return 1;
    case Kind::kTexts:
      return json::array({"v"});
    case Kind::kBool:
      return true;
    default:
      // Reached when a view filter, settings or sections key has another key after it in the
      // table. The failure is recorded and the test goes on with null.
      ADD_FAILURE() << "a record argument is expected last";
      return nullptr;
  }
}

// Builds the whole message. For command ping, key name and an integer it gives: invalid args
// `name` for command `ping`: invalid type: integer `1`, expected a string.
std::string invalid(const std::string& command, const std::string& key, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// Valid values for keys [0, i), then `at` for key i, then wrong values for the rest.
json arguments(const Command& c, std::size_t i, const json& at) {
  // For create_prompt with i = 1, title is "v", body is `at` and kind is 1. The later keys are
  // wrong on purpose: if the command looked at them before key i, the message would name one of
  // them instead.
  json args = json::object();
  for (std::size_t k = 0; k < c.keys.size(); ++k) {
    const Key& key = c.keys[k];
    // Only the chosen branch runs, so valid_value is never asked for key i itself or for those
    // after it. That is why a record kind in last place causes no failure.
    args[key.name] = k < i ? valid_value(key.kind) : k == i ? at : wrong_value(key.kind);
  }
  return args;
}

class ArgumentTextsTest : public LibraryCommandsTest {
 protected:
  // Returns the error text of a call that should be refused. If the command answers instead, the
  // reply comes back in brackets, so the comparison fails and shows what was answered.
  std::string rejection(const std::string& command, lib::CallArgs args) {
    auto r = test::call(dispatcher_, command, std::move(args));
    EXPECT_TRUE(r.handled) << command;
    if (r.ok) return "(answered " + r.text + ")";
    return r.value().get<std::string>();
  }
};

TEST_F(ArgumentTextsTest, EachKeyInLookupOrderDecidesTheText) {
  for (const auto& c : commands_with_arguments()) {
    SCOPED_TRACE(c.name);
    // A bytes payload has no keys to look up, so it is refused at the first key even if that key
    // is optional, such as folderId of list_assets.
    const std::string first = c.keys.front().name;
    EXPECT_EQ(rejection(c.name, lib::Bytes{1, 2}),
              invalid(c.name, first,
                      "command " + std::string(c.name) + " expected a value for key " + first +
                          " but the IPC call used a bytes payload"));
    // Finds the first required key and stops after checking it. Optional keys before it are passed
    // over when absent: create_prompt without arguments complains about body, not title. Commands
    // with only optional keys, such as count_assets, get no check here.
    for (const auto& key : c.keys) {
      if (!key.required) continue;
      // Absent and not an object alike: the first required key is missing.
      for (const json& args : {json::object(), json(7)}) {
        EXPECT_EQ(rejection(c.name, args),
                  invalid(c.name, key.name,
                          "command " + std::string(c.name) + " missing required key " + key.name));
      }
      break;
    }
    // Each key in turn is made the first to fail. Because every call contains a wrong or refused
    // value, no command should get as far as acting on the placeholder arguments.
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const Key& key = c.keys[i];
      SCOPED_TRACE(key.name);
      // The keys before this one are valid and the later ones wrong, so the message must name
      // exactly this key. For create_folder with i = 1, name is "v" and parentId is 1, and
      // parentId is reported.
      EXPECT_EQ(rejection(c.name, arguments(c, i, wrong_value(key.kind))),
                invalid(c.name, key.name, wrong_reason(key.kind)));
      // null: refused where required, "no value" where optional (the next key then decides).
      if (key.required) {
        EXPECT_EQ(rejection(c.name, arguments(c, i, nullptr)),
                  invalid(c.name, key.name, null_reason(key.kind)));
      } else if (i + 1 < c.keys.size()) {
        // The key after a null optional one already holds a wrong value, so it must be the one
        // reported: with title null, create_prompt names body. An optional key in last place is
        // not tried with null, since nothing after it would fail and the command would run.
        const Key& next = c.keys[i + 1];
        EXPECT_EQ(rejection(c.name, arguments(c, i, nullptr)),
                  invalid(c.name, next.name, wrong_reason(next.kind)));
      }
    }
  }
}

}  // namespace
}  // namespace qv::commands::testing
