/*
 * Checks how ComfyUI installations are found on disk, using empty marker files in scratch folders
 * instead of real programs. The early tests take the parts one at a time: the layout of one
 * folder, the model search, launch flags, ports, entry order and config files. The later ones
 * write a Desktop root with its JSON files and run discover_comfy_installs over it, where those
 * parts come together. Nothing is started, so can_start and the endpoint are judged from files and
 * settings alone.
 */
#include "core/comfy/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "core/comfy/workflow.h"

namespace qv::core::comfy {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::ScratchDir;
using test::write_file;

// The views point into kModelFiles and own nothing. The tests use the first five names as distinct
// files, so the table must keep at least that many.
const std::vector<std::string_view> kNames = [] {
  std::vector<std::string_view> names;
  for (const auto& f : kModelFiles) names.push_back(f.file_name);
  return names;
}();

// A ComfyUI checkout: main.py beside folder_paths.py, in `app`.
void make_comfy(const stdfs::path& app) {
  write_file(app / "main.py", "");
  write_file(app / "folder_paths.py", "");
}

// Reduces each result to its last path component and keeps the order, so a test can check both
// which installations came back and their sequence.
std::vector<std::string> paths_of(const std::vector<ComfyInstallation>& found) {
  std::vector<std::string> out;
  for (const auto& i : found) out.push_back(i.path.filename().string());
  return out;
}

TEST(ComfyDiscoveryTest, FindsMainScriptPythonAndModelsOfOneFolder) {
  ScratchDir dir;
  EXPECT_FALSE(find_comfy_python(dir.path(), {}, std::nullopt, kNames));
  write_file(dir / "bare" / "main.py", "");  // no folder_paths.py beside it
  EXPECT_FALSE(find_comfy_python(dir / "bare", {}, std::nullopt, kNames));

  const auto portable = dir / "portable";
  make_comfy(portable / "ComfyUI");
  // The Python folder sits beside ComfyUI, not inside it, so the search must be given the outer
  // folder to find both.
  write_file(portable / "python_embeded" / "python.exe", "");
  const auto models = portable / "ComfyUI" / "models";
  write_file(models / "unet" / std::string(kNames[0]), "x");                 // 1 level down
  write_file(models / "a" / "b" / "c" / std::string(kNames[1]), "x");        // 3 levels down
  write_file(models / "a" / "b" / "c" / "d" / std::string(kNames[2]), "x");  // 4: too deep
  write_file(models / "vae" / std::string(kNames[3]), "");                   // empty: not counted
  const auto extra = dir / "shared-models";
  write_file(extra / std::string(kNames[4]), "x");
  const std::vector<stdfs::path> model_folders = {extra};

  auto found = find_comfy_python(portable, model_folders, dir / "cfg.yaml", kNames);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->main_script, portable / "ComfyUI" / "main.py");
  EXPECT_EQ(found->python, portable / "python_embeded" / "python.exe");
  EXPECT_TRUE(found->can_start);
  // Counts names 0 and 1 from the models folder and name 4 from the extra folder. Name 2 is too
  // deep and name 3 is empty.
  EXPECT_EQ(found->models_found, 3u);
  // The name comes from the folder that was passed in, not from the ComfyUI folder where main.py
  // was found.
  EXPECT_EQ(found->name, "portable");
  EXPECT_EQ(found->endpoint, "http://127.0.0.1:8188");
  EXPECT_EQ(found->model_paths_config, dir / "cfg.yaml");

  // A venv inside the app folder is preferred over the installation's own.
  make_comfy(dir / "plain");
  write_file(dir / "plain" / ".venv" / "bin" / "python", "");
  EXPECT_EQ(find_comfy_python(dir / "plain", {}, std::nullopt, kNames)->python,
            dir / "plain" / ".venv" / "bin" / "python");
}

TEST(ComfyDiscoveryTest, ModelSearchSpendsOneBudgetUnitPerFolder) {
  ScratchDir dir;
  write_file(dir / "a" / "b" / "c" / "m.bin", "x");
  // The file is in c, and reaching it opens four folders: the root, a, b and c. A budget of 3 runs
  // out before c, while 4 is just enough. The depth limit of 3 allows it both times.
  for (std::uint32_t given : {3u, 4u}) {
    std::uint32_t budget = given;
    EXPECT_EQ(find_model_file(dir.path(), "m.bin", 3, budget), given == 4) << given;
  }
  for (int i = 0; i < 70; ++i) stdfs::create_directories(dir / ("d" + std::to_string(i)));
  // There are 71 folders here, the 70 new ones and a, so the list must be cut at 64.
  EXPECT_EQ(list_subfolders(dir.path()).size(), 64u);
  // The link is the only entry in d0 and must not be listed; following links could lead the search
  // out of the tree or round in a loop.
  stdfs::create_directory_symlink(dir / "a", dir / "d0" / "link");
  EXPECT_TRUE(list_subfolders(dir / "d0").empty());
}

TEST(ComfyDiscoveryTest, LaunchFlagsKeepOnlyKnownFlagsWithSoundValues) {
  // A flag whose value is missing, negative or infinite is dropped together with that value, and
  // later flags are still read. -0 passes and keeps its spelling. --port is left out with its
  // number, as comfy_entry_port reads it separately. Names are case-sensitive, and the ideographic
  // space U+3000 separates words like a blank.
  const struct {
    const char* args;
    std::vector<std::string> kept;
  } cases[] = {
      {"--lowvram --reserve-vram 1.5 --port 8190 --foo", {"--lowvram", "--reserve-vram", "1.5"}},
      {"--reserve-vram -1 --cache-ram inf --highvram", {"--highvram"}},
      {"--reserve-vram 0 --cache-ram -0", {"--reserve-vram", "0", "--cache-ram", "-0"}},
      {"--reserve-vram", {}},
      {"  --use-sage-attention\u3000--cache-none\t--LOWVRAM ",
       {"--use-sage-attention", "--cache-none"}},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_launch_flags(c.args), c.kept) << c.args;
}

TEST(ComfyDiscoveryTest, PortComesFromTheEntryThenFromItsLaunchArgs) {
  // A port of 0 ends the lookup with no port, even though the launch arguments name one. A number
  // too large for 16 bits, such as 70000, or a string is passed over and the arguments are read
  // instead. There the first usable value wins: "--port abc --port=8200" gives 8200, and "--port
  // 8190 --port=8200" gives 8190. A leading plus is accepted, a minus is not.
  const struct {
    json entry;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {{{"port", 8190}}, 8190},
      {{{"port", 0}, {"launchArgs", "--port 8190"}}, std::nullopt},
      {{{"port", 70000}, {"launchArgs", "--port 8190"}}, 8190},
      {{{"port", "8000"}, {"launchArgs", "--port=8200"}}, 8200},
      {{{"launchArgs", "--port abc --port=8200"}}, 8200},
      {{{"launchArgs", "--port 8190 --port=8200"}}, 8190},
      {{{"launchArgs", "--port +8190"}}, 8190},
      {{{"launchArgs", "--port -8190"}}, std::nullopt},
      {{{"launchArgs", "--port"}}, std::nullopt},
      {{{"launchArgs", "--port= --port=+"}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comfy_entry_port(c.entry), c.port) << c.entry;
}

TEST(ComfyDiscoveryTest, EntriesAreOrderedByLastLaunchStably) {
  // Only positive whole numbers rank an entry, so 7, 7 and 5 come first. The string "9", -3, 7.5
  // and the entry that is no object all rank equally last and keep their input order, as c and f
  // do in their tie.
  const json entries = {{{"n", "a"}, {"lastLaunchedAt", 5}},
                        {{"n", "b"}, {"lastLaunchedAt", "9"}},
                        {{"n", "c"}, {"lastLaunchedAt", 7}},
                        {{"n", "d"}, {"lastLaunchedAt", -3}},
                        {{"n", "e"}, {"lastLaunchedAt", 7.5}},
                        {{"n", "f"}, {"lastLaunchedAt", 7}},
                        "not an object"};
  std::vector<std::string> order;
  for (const auto& e : sort_comfy_installations(entries)) {
    order.push_back(e.is_object() ? e["n"].get<std::string>() : "-");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "f", "a", "b", "d", "e", "-"}));
}

TEST(ComfyDiscoveryTest, ConfigFilesReadAsNullWhenUnusable) {
  ScratchDir dir;
  write_file(dir / "ok.json", "{\"a\":1}");
  write_file(dir / "bad.json", "{");
  // Two bytes over the limit but valid JSON, so its size alone is what makes it read as null.
  write_file(dir / "big.json", "[" + std::string(kConfigFileMaxBytes, ' ') + "]");
  EXPECT_EQ(read_json_config(dir / "ok.json"), (json{{"a", 1}}));
  for (const char* name : {"bad.json", "big.json", "missing.json"}) {
    EXPECT_TRUE(read_json_config(dir / name).is_null()) << name;
  }
}

// A ComfyUI Desktop root with registered installations.
struct DesktopFixture {
  ScratchDir dir;
  // Built from dir, so dir must stay declared first.
  stdfs::path root = dir / "Comfy Desktop";

  // Creates the files of an installation that can start but does not register it; that takes an
  // entry in installations.json, which each test writes itself.
  stdfs::path install(const std::string& name) {
    const auto path = dir / "installs" / name;
    make_comfy(path / "ComfyUI");
    write_file(path / ".venv" / "bin" / "python", "");
    return path;
  }
};

TEST(ComfyDiscoveryTest, RootsYieldRegisteredInstallationsWithTheirSettings) {
  DesktopFixture f;
  const auto one = f.install("one");
  const auto two = f.install("two");
  const auto models = f.dir / "models";
  write_file(models / std::string(kNames[0]), "x");
  // The 5 is not a path and must be skipped without losing the valid folder before it.
  write_file(f.root / "settings.json", json{{"modelsDirs", {models.string(), 5}}}.dump());
  write_file(f.root / "shared_model_paths.yaml", "");
  write_file(f.root / "instance-model-paths" / "id-two.yaml", "");
  json entries = json::array();
  // No config file matches this id, so the entry falls back to shared_model_paths.yaml. Its port
  // is given only in the launch arguments.
  entries.push_back({{"installPath", one.string()},
                     {"name", "First"},
                     {"id", "../x"},
                     {"launchArgs", "--lowvram --port 8190"},
                     {"lastLaunchedAt", 1}});
  // Has no name, so the folder name "two" is expected. Its later launch time puts it ahead of the
  // first entry.
  entries.push_back(
      {{"installPath", two.string()}, {"id", "id-two"}, {"port", 8201}, {"lastLaunchedAt", 2}});
  // Names the same folder with the latest launch time. It must be dropped because of its cloud
  // source; if it were kept, it would come first and carry no port 8201.
  entries.push_back({{"installPath", two.string()}, {"sourceId", "cloud"}, {"lastLaunchedAt", 3}});
  entries.push_back({{"installPath", 5}});
  write_file(f.root / "installations.json", entries.dump());
  // The base path names a folder that is already registered, so it must not add a third result.
  write_file(f.root / "config.json", json{{"basePath", one.string()}}.dump());

  const std::vector<stdfs::path> roots = {f.root, f.root};
  auto found = discover_comfy_installs(roots, std::nullopt, kNames);
  ASSERT_EQ(found.size(), 2u);  // both roots name the same two folders; duplicates dropped
  EXPECT_EQ(found[0].path, two);
  EXPECT_EQ(found[0].endpoint, "http://127.0.0.1:8201");
  EXPECT_EQ(found[0].model_paths_config, f.root / "instance-model-paths" / "id-two.yaml");
  EXPECT_EQ(found[0].name, "two");
  EXPECT_EQ(found[0].models_found, 1u);
  EXPECT_EQ(found[1].path, one);
  EXPECT_EQ(found[1].name, "First");
  EXPECT_EQ(found[1].endpoint, "http://127.0.0.1:8190");
  // The port went into the endpoint and is not repeated among the flags.
  EXPECT_EQ(found[1].launch_args, std::vector<std::string>{"--lowvram"});
  EXPECT_EQ(found[1].model_paths_config, f.root / "shared_model_paths.yaml");
}

TEST(ComfyDiscoveryTest, OnlyTheSixtyFourLatestEntriesAreExamined) {
  DesktopFixture f;
  const auto old = f.install("old");
  const auto fresh = f.install("fresh");
  json entries = json::array();
  // Of the 65 entries this has the oldest launch time, so it sorts last and falls just outside the
  // 64. The 63 cloud entries give no result but still use up places, and the usable "fresh" entry
  // takes the last one.
  entries.push_back({{"installPath", old.string()}, {"lastLaunchedAt", 0}});
  for (int i = 0; i < 63; ++i) {
    entries.push_back(
        {{"installPath", fresh.string()}, {"sourceId", "cloud"}, {"lastLaunchedAt", 10}});
  }
  entries.push_back({{"installPath", fresh.string()}, {"lastLaunchedAt", 5}});
  write_file(f.root / "installations.json", entries.dump());
  const std::vector<stdfs::path> roots = {f.root};
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, std::nullopt, kNames)),
            std::vector<std::string>{"fresh"});
}

TEST(ComfyDiscoveryTest, ChosenFolderNarrowsOrProbesItsOwnLayout) {
  DesktopFixture f;
  const auto one = f.install("one");
  const auto two = f.install("two");
  // No launch times are given, so the entries tie and results keep the file order: one, then two.
  json entries = json::array({{{"installPath", one.string()}}, {{"installPath", two.string()}}});
  write_file(f.root / "installations.json", entries.dump());
  const std::vector<stdfs::path> roots = {f.root};

  // A registered folder, one inside it, and a folder holding several.
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, one, kNames)), std::vector<std::string>{"one"});
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, one / "ComfyUI", kNames)),
            std::vector<std::string>{"one"});
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, f.dir / "installs", kNames)),
            (std::vector<std::string>{"one", "two"}));
  // A sibling whose name only starts like a registered one is not inside it.
  make_comfy(f.dir / "installs" / "one2");
  // Found by probing the folder itself, as it is not registered. Comparing paths as plain text
  // would have returned "one" here.
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, f.dir / "installs" / "one2", kNames)),
            std::vector<std::string>{"one2"});

  // An unregistered portable folder: one result, preferring one that can start.
  const auto portable = f.dir / "portable";
  make_comfy(portable / "ComfyUI_windows_portable" / "ComfyUI");
  write_file(portable / "ComfyUI_windows_portable" / "python_embeded" / "python.exe", "");
  // Both the outer folder and the nested one now look like a checkout, but only the nested one has
  // a Python, so it must win.
  make_comfy(portable);  // a checkout without python in F itself
  auto found = discover_comfy_installs(roots, portable, kNames);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].can_start);
  EXPECT_EQ(found[0].path.filename(), "ComfyUI_windows_portable");

  // The Desktop program folder gives every registered installation; anything else none.
  write_file(f.dir / "program" / "ComfyUI.exe", "");
  EXPECT_EQ(paths_of(discover_comfy_installs(roots, f.dir / "program", kNames)),
            (std::vector<std::string>{"one", "two"}));
  stdfs::create_directories(f.dir / "empty" / "x");
  EXPECT_TRUE(discover_comfy_installs(roots, f.dir / "empty" / "x", kNames).empty());
  // A chosen folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(discover_comfy_installs(roots, f.dir / "missing", kNames).empty());
}

}  // namespace
}  // namespace qv::core::comfy
