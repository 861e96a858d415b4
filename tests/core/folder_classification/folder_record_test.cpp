// The folder record on disk: where it is found, what the reader refuses (and leaves untouched),
// the text the writer makes, and which record governs a chosen folder.
#include "core/folder_classification/folder_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "core/folder_classification/folder_records.h"
#include "support/digest.h"
#include "support/json_write.h"

namespace qv::core::folder_classification {
namespace {
namespace fs = std::filesystem;

// Shared by the pictures these helpers make. The reader accepts two pictures with the same
// fingerprint; what must differ is the id and the path.
constexpr std::string_view kFingerprint =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Makes the JSON of one label. The id goes in unescaped, so it has to be plain text; "l1" gives
// the name "nl1". `extra` has to begin with a comma, since it is placed right before the closing
// brace.
std::string label_json(const std::string& id, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":"n)" + id +
         R"(","description":"","enabled":true,"count":0,"has_examples":false)" + extra + "}";
}

std::string picture_json(const std::string& id, const std::string& path,
                         const std::string& tags = "[]", const std::string& rejected = "[]",
                         const std::string& extra = "") {
  // The path is escaped by the JSON library, so a backslash or a NUL byte still gives valid JSON.
  // Such a case then reaches the path check instead of failing as damaged text. `tags` and
  // `rejected` are pasted in raw, which lets a case pass a malformed pair.
  return R"({"id":")" + id + R"(","path":)" + nlohmann::json(path).dump() + R"(,"fingerprint":")" +
         std::string(kFingerprint) + R"(","tags":)" + tags + R"(,"rejected":)" + rejected + extra +
         "}";
}

std::string record_json(const std::string& labels, const std::string& pictures,
                        const std::string& head = R"("version":1,"recursive":false)") {
  // `head` replaces the version and recursive members as a whole, so a case can give them another
  // type or value. Labels and pictures are comma-joined objects without the brackets.
  return "{" + head + R"(,"labels":[)" + labels + R"(],"pictures":[)" + pictures + "]}";
}

void write_record(const fs::path& folder, std::string_view text) {
  test::write_file(folder / ".quorvelle" / "classification.json", text);
}

TEST(FolderRecordReader, AcceptsAnyLayoutAndReadsMissingOptionalsAsAbsent) {
  test::ScratchDir dir;
  // A folder without a record is an ordinary state, not an error, and looking at it must not
  // create the record folder.
  EXPECT_EQ(read_folder_record(dir.path()), Record{}) << "no file reads as the empty record";
  EXPECT_FALSE(fs::exists(dir / ".quorvelle"));

  // Strays from the writer's layout on purpose: white space around the object, members in another
  // order, an unknown member and a negative time in the observation. Picture p1 also has l2 both
  // as a tag and as a rejection, which the reader lets through.
  const std::string text =
      " \t\r\n{\"pictures\":[" +
      picture_json("p1", "a/B.png", R"([["l1","manual"],["l2","local"]])", R"(["l2"])",
                   R"(,"observation":["m","d",-5],"unknown":{"x":1})") +
      "," + picture_json("p2", "a/b.png") + "],\"labels\":[" +
      label_json("l1", R"(,"dimension":"style","provenance":{"kind":"local","created_at":3})") +
      "," + label_json("l2") + "],\"recursive\":true,\"version\":1}\n";
  write_record(dir.path(), text);
  auto r = read_folder_record(dir.path());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->recursive);
  ASSERT_EQ(r->labels.size(), 2u);
  EXPECT_EQ(r->labels[0].dimension, "style");
  EXPECT_EQ(r->labels[0].provenance->kind, "local");
  EXPECT_FALSE(r->labels[1].dimension.has_value());
  EXPECT_FALSE(r->labels[1].provenance.has_value());
  ASSERT_EQ(r->pictures.size(), 2u) << "paths differing only in case are two pictures";
  EXPECT_EQ(r->pictures[0].observation, (Observation{"m", "d", -5}));
  EXPECT_FALSE(r->pictures[1].observation.has_value());
  // Reading must not rewrite the file in the writer's own layout, even when the record is
  // accepted.
  EXPECT_EQ(test::read_file(dir / ".quorvelle" / "classification.json"), text);
}

TEST(FolderRecordReader, RefusesInOrderAndLeavesTheFileAlone) {
  // The damaged text ends in a colon and is followed by the parser's detail, so it is matched as a
  // prefix. The three others are complete messages and are compared whole.
  const std::string damaged = "分类记录损坏，原文件已保留：";
  const std::string version = "此文件夹分类版本不受支持，请升级应用";
  const std::string dimension = "分类记录包含无效标签维度，原文件已保留";
  const std::string bad = "分类记录包含无效路径或标签关联";
  const std::string l1 = label_json("l1");
  // The cases go from text that is not one well-formed record, through version and dimension, to
  // paths and associations. "version 2" carries a bad dimension and an empty path as well, so it
  // shows which refusal comes first. The NUL case gives its length, 7, because a plain literal
  // would be cut off after "a".
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // exact, or a prefix when it ends the damaged text
  } cases[] = {
      {"bom", "\xEF\xBB\xBF" + record_json("", ""), damaged},
      {"trailing data", record_json("", "") + " x", damaged},
      {"two records", record_json("", "") + record_json("", ""), damaged},
      {"key twice", R"({"version":1,"version":1,"recursive":false,"labels":[],"pictures":[]})",
       damaged},
      {"missing pictures", R"({"version":1,"recursive":false,"labels":[]})", damaged},
      {"version as text", record_json("", "", R"("version":"1","recursive":false)"), damaged},
      {"float count",
       record_json(R"({"id":"l1","name":"n","description":"","enabled":true,"count":1.0,)"
                   R"("has_examples":false})",
                   ""),
       damaged},
      {"picture without rejected",
       record_json(l1, R"({"id":"p","path":"a.png","fingerprint":"f","tags":[]})"), damaged},
      {"tag pair of three", record_json(l1, picture_json("p", "a.png", R"([["l1","manual","x"]])")),
       damaged},
      {"label as array", record_json(R"(["l1","n","",true,0,false,null,null])", ""), damaged},
      {"picture as array", record_json("", R"(["p","a.png","f",[],[],null])"), damaged},
      {"observation of two",
       record_json("", picture_json("p", "a.png", "[]", "[]", R"(,"observation":["m","d"])")),
       damaged},
      // Version is checked before the dimensions, and those before the associations.
      {"version 2",
       record_json(label_json("l1", R"(,"dimension":"Style")"), picture_json("p", ""),
                   R"("version":2,"recursive":false)"),
       version},
      {"dimension case",
       record_json(label_json("l1", R"(,"dimension":"Style")"), picture_json("p", "")), dimension},
      {"label id twice", record_json(l1 + "," + l1, ""), bad},
      {"picture id twice",
       record_json("", picture_json("p", "a.png") + "," + picture_json("p", "b.png")), bad},
      {"path twice", record_json("", picture_json("p", "a.png") + "," + picture_json("q", "a.png")),
       bad},
      {"empty path", record_json("", picture_json("p", "")), bad},
      {"absolute path", record_json("", picture_json("p", "/etc/passwd")), bad},
      {"dot dot", record_json("", picture_json("p", "a/../../b.png")), bad},
      {"dot", record_json("", picture_json("p", "./b.png")), bad},
      {"backslash", record_json("", picture_json("p", "a\\b.png")), bad},
      {"drive", record_json("", picture_json("p", "C:/b.png")), bad},
      {"empty name", record_json("", picture_json("p", "a//b.png")), bad},
      {"trailing slash", record_json("", picture_json("p", "a/")), bad},
      {"nul", record_json("", picture_json("p", std::string("a\0b.png", 7))), bad},
      {"unknown origin", record_json(l1, picture_json("p", "a.png", R"([["l1","auto"]])")), bad},
      {"tag of no label", record_json(l1, picture_json("p", "a.png", R"([["l9","manual"]])")), bad},
      {"rejection of no label", record_json(l1, picture_json("p", "a.png", "[]", R"(["l9"])")),
       bad},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    write_record(dir.path(), c.text);
    auto r = read_folder_record(dir.path());
    ASSERT_FALSE(r.has_value()) << c.name;
    // The size comparison requires some detail after the prefix, so the bare message is not
    // enough.
    if (c.error == damaged) {
      EXPECT_TRUE(r.error().starts_with(damaged) && r.error().size() > damaged.size())
          << c.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(test::read_file(dir / ".quorvelle" / "classification.json"), c.text) << c.name;
    // The reader must leave no backup, lock or temporary file next to a record it refuses.
    EXPECT_EQ(test::names_in(dir / ".quorvelle"), std::vector<std::string>{"classification.json"});
  }
}

TEST(FolderRecordReader, TheSizeCapIsExactAndAFolderInPlaceIsAnIoFailure) {
  test::ScratchDir dir;
  // Exactly the cap: valid JSON padded with white space.
  std::string text = record_json("", "");
  // The empty record takes 57 bytes, so the cap minus 57 spaces are added and the file is exactly
  // at the limit. The one space more below must be refused for its size, since the text is still
  // valid JSON.
  text.append(kMaxRecordBytes - text.size(), ' ');
  write_record(dir.path(), text);
  EXPECT_TRUE(read_folder_record(dir.path()).has_value());
  text.push_back(' ');
  write_record(dir.path(), text);
  EXPECT_EQ(read_folder_record(dir.path()).error(), "分类记录超过大小限制");

  test::ScratchDir other;
  // A folder stands where the record file should be. Reading it fails with EISDIR, which is 21 on
  // Linux, and this must come back as an error and not as the empty record that a missing file
  // gives.
  fs::create_directories(other / ".quorvelle" / "classification.json");
  auto r = read_folder_record(other.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("os error 21"), std::string::npos) << r.error();

  // A pipe under the record's name is read at once as damaged instead of waiting for a writer.
  test::ScratchDir piped;
  fs::create_directories(piped / ".quorvelle");
  ASSERT_EQ(::mkfifo((piped / ".quorvelle" / "classification.json").c_str(), 0600), 0);
  EXPECT_TRUE(read_folder_record(piped.path()).error().starts_with("分类记录损坏，原文件已保留："));
}

TEST(FolderRecordWriter, WritesTheFixedLayoutSortedAndWithoutFinalLineEnd) {
  // Label b is put before a, and its tags and rejections are listed in the same reversed order.
  // The expected text keeps the labels as given but sorts the tags and rejections by label id.
  labels::Label b{.id = "b", .name = "B", .description = "d", .enabled = false, .count = 2};
  b.provenance = labels::LabelProvenance{.kind = "local", .asset_id = "p", .created_at = 7};
  labels::Label a{.id = "a", .name = "A", .dimension = "mood"};
  Record record{.version = 1,
                .recursive = true,
                .labels = {b, a},
                .pictures = {Picture{.id = "p",
                                     .path = "x/y.png",
                                     .fingerprint = "f",
                                     .tags = {{"b", "local"}, {"a", "manual"}},
                                     .rejected = {"b", "a"},
                                     .observation = Observation{"m", "说明", 9}},
                             Picture{.id = "q", .path = "z.png", .fingerprint = "g"}}};
  auto text = write_folder_record_text(record);
  ASSERT_TRUE(text.has_value());
  // Absent optionals are written as null rather than left out, and empty lists stay as []. The
  // literal closes right after the last brace, so a line end added by the writer would fail the
  // comparison.
  EXPECT_EQ(*text, R"({
  "version": 1,
  "recursive": true,
  "labels": [
    {
      "id": "b",
      "name": "B",
      "description": "d",
      "enabled": false,
      "count": 2,
      "has_examples": false,
      "dimension": null,
      "provenance": {
        "kind": "local",
        "asset_id": "p",
        "asset_name": null,
        "reason": null,
        "created_at": 7,
        "preview_hash": null
      }
    },
    {
      "id": "a",
      "name": "A",
      "description": "",
      "enabled": true,
      "count": 0,
      "has_examples": false,
      "dimension": "mood",
      "provenance": null
    }
  ],
  "pictures": [
    {
      "id": "p",
      "path": "x/y.png",
      "fingerprint": "f",
      "tags": [
        [
          "a",
          "manual"
        ],
        [
          "b",
          "local"
        ]
      ],
      "rejected": [
        "a",
        "b"
      ],
      "observation": [
        "m",
        "说明",
        9
      ]
    },
    {
      "id": "q",
      "path": "z.png",
      "fingerprint": "g",
      "tags": [],
      "rejected": [],
      "observation": null
    }
  ]
})");
  // The same text the generic writer gives for the record's JSON value.
  EXPECT_EQ(*text, json::write_pretty(folder_record_json(record)).value());
  Record broken = record;
  // The byte 0xFF cannot occur in UTF-8, so this path has no JSON form. The writer has to report
  // failure rather than replace the byte, which would make the record point at another file name.
  broken.pictures[1].path = "\xFF.png";
  EXPECT_FALSE(write_folder_record_text(broken).has_value());
  // What the writer makes, the reader takes back (in sorted form).
  auto back = parse_folder_record(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->pictures[0].tags, (std::vector<TagPair>{{"a", "manual"}, {"b", "local"}}));
  // Labels come back in the order b, a: their order is part of the record, while that of tags and
  // rejections is not kept.
  EXPECT_EQ(back->labels, record.labels);
}

TEST(FolderRecordLocation, CopyIsNamedByTheExactCanonicalTextAndWinsWhenItHoldsARecord) {
  test::ScratchDir dir;
  const fs::path base = dir / "base";
  // Two folders whose names differ only in case are two folders with two copies.
  fs::create_directories(dir / "Art");
  fs::create_directories(dir / "art");
  // The copy's folder name is a digest of the canonical path text, so the folders have to exist
  // first: fs::canonical throws for a missing path. A different spelling of the same folder would
  // give another digest.
  const fs::path upper = fs::canonical(dir / "Art");
  const fs::path lower = fs::canonical(dir / "art");
  EXPECT_NE(folder_record_path(upper, base), folder_record_path(lower, base));
  EXPECT_EQ(folder_record_path(upper, base).filename().string(),
            digest::sha256_hex(upper.string()));
  // The same digest as the shell's tool gives for the path text.
  if (test::have_program("sha256sum")) {
    // With no arguments sha256sum reads its standard input. The digest is the first 64 characters
    // of its output, 32 bytes in hex, and the file mark after them is cut off.
    const std::string out = test::run_program("sha256sum", {}, upper.string());
    EXPECT_EQ(out.substr(0, 64), folder_record_path(upper, base).filename().string());
  }

  write_record(upper, record_json("", "", R"("version":1,"recursive":true)"));
  // No copy exists yet, so the record inside the folder decides and the folder is its own storage
  // root. The base folder has not even been created at this point.
  EXPECT_EQ(folder_storage_root(upper, base), upper);
  EXPECT_TRUE(has_folder_record(upper, base));
  EXPECT_FALSE(has_folder_record(lower, base));

  // A folder named like the record file is no record; a copy's record is.
  fs::create_directories(folder_record_path(lower, base) / ".quorvelle" / "classification.json");
  // The copy's place exists but holds no regular record file, so the search falls back to the
  // folder itself. Testing for mere existence would choose the copy here and then fail to read it.
  EXPECT_EQ(folder_storage_root(lower, base), lower);
  EXPECT_FALSE(has_folder_record(lower, base));
  // Now both places hold a record. This one has a label and the folder's own has none, so the
  // label count below tells which of them was opened.
  write_record(folder_record_path(upper, base), record_json(label_json("l"), ""));
  EXPECT_EQ(folder_storage_root(upper, base), folder_record_path(upper, base));
  auto view = open_folder_record(upper, base);
  ASSERT_TRUE(view.has_value()) << view.error();
  // The root names the folder the user chose, not the digest-named copy; where the record is
  // stored shows in `storage`.
  EXPECT_EQ(view->root, upper.string());
  EXPECT_EQ(view->storage, "local");
  EXPECT_EQ(view->record.labels.size(), 1u);
  // Without a base there is no place to look for a copy, so the folder's own record is used
  // although the copy still exists.
  EXPECT_EQ(folder_storage_root(upper, std::nullopt), upper);
}

TEST(OpenFolderRecord, OnlyTheNearestRecordGoverns) {
  test::ScratchDir dir;
  // The expected roots are compared as text with canonical paths, so a scratch folder reached
  // through a link would not match without this.
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "a" / "b" / "c");
  fs::create_directories(top / "own");
  // The top record is recursive, while those of "a" and "own" are not. Each has a label of its
  // own, so the labels show which record was used.
  write_record(top, record_json(label_json("top"), "", R"("version":1,"recursive":true)"));
  write_record(top / "a", record_json(label_json("a"), "", R"("version":1,"recursive":false)"));
  write_record(top / "own", record_json(label_json("own"), ""));

  // A count of 0 stands for the empty record, with the chosen folder itself as root. For a/b/c the
  // search upwards meets "a" first; that record is not recursive, so it does not apply, but it
  // still ends the search before the recursive top. The last path comes down to a/b once its dots
  // are resolved, and is hidden in the same way.
  struct Case {
    fs::path path;
    std::string root;
    std::size_t labels;
  } cases[] = {
      {top / "a", (top / "a").string(), 1},                          // its own non-recursive record
      {top / "a" / "b" / "c", (top / "a" / "b" / "c").string(), 0},  // hidden by "a"
      {top / "own", (top / "own").string(), 1},  // its own record over the recursive top
      {top / "own" / ".." / "a" / "." / "b", (top / "a" / "b").string(), 0},
  };
  for (const auto& c : cases) {
    auto view = open_folder_record(c.path, std::nullopt);
    ASSERT_TRUE(view.has_value()) << c.path << view.error();
    EXPECT_EQ(view->root, c.root) << c.path;
    EXPECT_EQ(view->record.labels.size(), c.labels) << c.path;
    EXPECT_EQ(view->storage, "folder");
  }
  fs::create_directories(top / "x" / "y");
  auto below_recursive = open_folder_record(top / "x" / "y", std::nullopt);
  ASSERT_TRUE(below_recursive.has_value());
  // Neither x nor y has a record, so the nearest one is the top's. It is recursive, so the root
  // becomes the top folder and not the one that was asked for.
  EXPECT_EQ(below_recursive->root, top.string());
  EXPECT_EQ(below_recursive->record.labels[0].id, "top");

  // The JSON of the view: root, record, storage.
  const auto json = folder_record_view_json(*below_recursive);
  // The order of the members is part of the format: root is at index 0 and storage at index 2,
  // which leaves index 1 for the record.
  EXPECT_EQ(json.begin().key(), "root");
  EXPECT_EQ(std::next(json.begin(), 2).key(), "storage");

  test::write_file(top / "file.png", "x");
  // A file that exists gets the request to choose a folder, while a missing path reports the
  // system's ENOENT. The two must stay apart, since only the second is an I/O failure.
  EXPECT_EQ(open_folder_record(top / "file.png", std::nullopt).error(), "请选择文件夹");
  EXPECT_NE(open_folder_record(top / "missing", std::nullopt).error().find("os error 2"),
            std::string::npos);
  // A damaged record fails every folder it governs, and nothing is written.
  write_record(top / "own", "{");
  // The subfolder has to exist, or opening it would fail with error 2 and say nothing about the
  // damaged record above it.
  fs::create_directories(top / "own" / "sub");
  EXPECT_TRUE(open_folder_record(top / "own", std::nullopt)
                  .error()
                  .starts_with("分类记录损坏，原文件已保留："));
  // A damaged record cannot tell whether it is recursive: its subfolders fail with it.
  EXPECT_TRUE(open_folder_record(top / "own" / "sub", std::nullopt)
                  .error()
                  .starts_with("分类记录损坏，原文件已保留："));
  // The damaged text is still there after both attempts. The search must not go past it to the
  // recursive top either, because that would show another record's labels for this folder.
  EXPECT_EQ(test::read_file(top / "own" / ".quorvelle" / "classification.json"), "{");
}

}  // namespace
}  // namespace qv::core::folder_classification
