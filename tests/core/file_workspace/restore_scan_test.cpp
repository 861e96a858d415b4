/*
 * Checks scan_restore_folder on small folder trees: which folders and record files it reads, which
 * records it accepts, how it finds the picture a record describes, and where its limits lie. Most
 * tests take a valid record from scan_record, alter it, store it with put_scan_record and then
 * scan. A problem with one record shows up among the refusals while the scan goes on, whereas a
 * bad root or an exceeded limit fails the whole scan. scan_or_fail serves the first kind of result
 * and scan_failure the second.
 */
#include "core/file_workspace/restore_scan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "support/unique_fd.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;

// A side record as the export writes it, for an asset `id` whose media is `file` with content
// digest `sha`.
Json scan_record(const std::string& id, const std::string& file, const std::string& sha) {
  // Valid as it stands, so a test that alters one member knows what caused the outcome. The size
  // of 10 is not that of the picture; it is merely carried through.
  return Json{{"analyses", Json::array()},
              {"asset", {{"id", id}, {"name", "name of " + id}, {"size", 10}}},
              {"file", file},
              {"prompts", Json::array()},
              {"sha256", sha},
              {"tags", Json::array()},
              {"version", 2}};
}

// The file name is given apart from the asset id, which lets tests store a good record under a
// name that should be skipped.
void put_scan_record(const fs::path& folder, const std::string& name, const Json& record) {
  test::write_file(folder / ".quorvelle" / name, record.dump(2));
}

// A small real JPEG at `path`; its content digest.
std::string scan_photo(const fs::path& path, int seed) {
  test::write_photo(path, 32, 24, seed);
  return test::sha256_hex(test::read_file(path));
}

// A failed scan is reported and replaced by an empty one, so the caller carries on and needs its
// own check before it indexes.
RestoreScan scan_or_fail(const fs::path& root, bool recursive) {
  auto scan = scan_restore_folder(root, recursive);
  EXPECT_TRUE(scan.has_value()) << format_app_error(scan.error());
  return scan ? std::move(*scan) : RestoreScan{};
}

// Gives one string for either outcome, so a single comparison covers both: "(scanned)" for
// success, otherwise the formatted error.
std::string scan_failure(const fs::path& root, bool recursive) {
  auto scan = scan_restore_folder(root, recursive);
  if (scan) return "(scanned)";
  return format_app_error(scan.error());
}

std::vector<std::string> messages_of(const RestoreScan& scan) {
  std::vector<std::string> out;
  for (const auto& r : scan.refusals) out.push_back(r.message);
  return out;
}

// A missing root is a system error with the "io: " prefix; a root that exists but is a plain file
// gets a bare request to choose a folder.
TEST(RestoreScan, RootThatIsMissingOrNotAFolderFailsTheScan) {
  test::ScratchDir dir;
  EXPECT_TRUE(scan_failure(dir / "missing", true).starts_with("io: "))
      << scan_failure(dir / "missing", true);
  test::write_file(dir / "file.jpg", "x");
  EXPECT_EQ(scan_failure(dir / "file.jpg", true), "请选择文件夹");
}

// The first two digests are the well-known SHA-256 values for these inputs. The third line ties
// the code's own function to the test helper, from which other tests take their expected digests.
TEST(RestoreScan, SHA256HexOfKnownInputs) {
  EXPECT_EQ(file_workspace::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(file_workspace::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_workspace::sha256_hex("[[],[]]"), test::sha256_hex("[[],[]]"));
}

TEST(RestoreScan, AcceptedRecordCarriesItsMediaDigestAndPath) {
  test::ScratchDir dir;
  const std::string sha = scan_photo(dir / "pics" / "a.jpg", 1);
  const Json record = scan_record("A1", "a.jpg", sha);
  put_scan_record(dir / "pics", "A1.json", record);

  const auto scan = scan_or_fail(dir / "pics", false);
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_TRUE(scan.refusals.empty());
  const auto& x = scan.records.front();
  EXPECT_EQ(x.media_path, fs::canonical(dir / "pics" / "a.jpg"));
  // Only the root is made canonical here and the rest is appended, because the path is compared as
  // text.
  EXPECT_EQ(x.record_path,
            (fs::canonical(dir.path()) / "pics" / ".quorvelle" / "A1.json").string());
  // The digest covers the bytes of the file, not the parsed record, so indentation counts.
  EXPECT_EQ(x.record_digest, test::sha256_hex(test::read_file(dir / "pics/.quorvelle/A1.json")));
  EXPECT_EQ(x.record.asset.id, "A1");
  EXPECT_EQ(x.record.asset.name, "name of A1");
  EXPECT_EQ(x.record.asset.size, 10);
  EXPECT_EQ(x.record.sha256, sha);
}

// Every reason a record file is refused while the scan goes on, one folder per case, each with
// the picture the record would otherwise describe.
TEST(RestoreScan, RecordRefusalsTable) {
  // A case uses either `raw` or `change`: when `raw` is set the altered record is not written, and
  // `change` may be null only then.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;  // applied to a valid record
    const char* raw;                    // written instead when not null
    std::string message;                // exact, or a prefix ending in ": "
  };
  // One character more than the 128 that the next test accepts.
  const std::string many(129, 'a');
  // Some rows also fix the order of the checks. The tombstone has version 1 and no digest, yet
  // gets its own message, so deletion is looked at before the version. A top-level list counts as
  // lacking a digest, not as a parse error, and 2.0 does not pass for version 2.
  const std::vector<Case> cases = {
      {"tombstone", nullptr,
       R"({"asset_id":"A1","deleted":true,"file":"pic.jpg","sha256":null,"version":1})",
       "这是已删除素材的记录"},
      {"first version", [](Json& r) { r["version"] = 1; }, nullptr,
       "资料没有内容指纹，请在原设备重新保存随图资料"},
      {"version as float", [](Json& r) { r["version"] = 2.0; }, nullptr,
       "资料没有内容指纹，请在原设备重新保存随图资料"},
      {"digest null", [](Json& r) { r["sha256"] = nullptr; }, nullptr,
       "资料没有内容指纹，请在原设备重新保存随图资料"},
      {"not an object", nullptr, "[2]", "资料没有内容指纹，请在原设备重新保存随图资料"},
      {"not JSON", nullptr, "{\"version\":2,", "json: "},
      {"text after the value", nullptr, "{} x", "json: "},
      {"asset missing", [](Json& r) { r.erase("asset"); }, nullptr, "json: missing field `asset`"},
      {"asset name missing", [](Json& r) { r["asset"].erase("name"); }, nullptr,
       "json: missing field `name`"},
      {"tags not a list", [](Json& r) { r["tags"] = "x"; }, nullptr, "json: "},
      {"file with a slash", [](Json& r) { r["file"] = "sub/pic.jpg"; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"file with a backslash", [](Json& r) { r["file"] = "sub\\pic.jpg"; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"file with a colon", [](Json& r) { r["file"] = "c:pic.jpg"; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"file empty", [](Json& r) { r["file"] = ""; }, nullptr, "资料中的文件名、身份或数量无效"},
      {"file two dots", [](Json& r) { r["file"] = ".."; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"id of 129", [&](Json& r) { r["asset"]["id"] = many; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"id with a dot", [](Json& r) { r["asset"]["id"] = "a.b"; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"id empty", [](Json& r) { r["asset"]["id"] = ""; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"digest of 63", [](Json& r) { r["sha256"] = std::string(63, 'a'); }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"digest not hex", [](Json& r) { r["sha256"] = std::string(63, 'a') + "g"; }, nullptr,
       "资料中的文件名、身份或数量无效"},
      {"1001 tags",
       [](Json& r) {
         // One over the limit of 1,000, with distinct names so that the count is the only thing
         // wrong.
         for (int i = 0; i < 1001; ++i) r["tags"].push_back({{"name", fmt::format("t{}", i)}});
       },
       nullptr, "资料中的文件名、身份或数量无效"},
      {"1001 prompts",
       [](Json& r) {
         for (int i = 0; i < 1001; ++i) r["prompts"].push_back({{"id", "p"}, {"body", "b"}});
       },
       nullptr, "资料中的文件名、身份或数量无效"},
      {"caption payload is a list",
       [](Json& r) {
         // A payload is JSON text inside a string. This one parses, but to a list, so it gets the
         // message about objects; the broken text in the next case gives a parse error instead.
         r["analyses"].push_back({{"id", "n1"}, {"kind", "caption"}, {"payload", "[1,2]"}});
       },
       nullptr, "分析资料必须是 JSON 对象"},
      {"ocr payload not JSON",
       [](Json& r) {
         r["analyses"].push_back({{"id", "n1"}, {"kind", "ocr"}, {"payload", "{oops"}});
       },
       nullptr, "json: "},
      {"tag name only spaces",
       [](Json& r) {
         // U+3000 is the ideographic space. Trimming has to cover it along with ASCII white space,
         // or the name would not end up empty.
         r["tags"].push_back({{"name", " \u3000\t"}});
       },
       nullptr, "标签名称无效"},
      {"tag name of 1001 bytes",
       [](Json& r) {
         // One byte over the limit; the next test has 1,000 bytes left after trimming and passes.
         r["tags"].push_back({{"name", std::string(1001, 't')}});
       },
       nullptr, "标签名称无效"},
      {"digest in upper case",
       [](Json& r) {
         // Upper case gets past the check of the digest's form, as the message shows, but equals
         // no digest worked out from a file. Matching is by exact text.
         std::string sha = r["sha256"];
         for (auto& c : sha) c = static_cast<char>(std::toupper(c));
         r["sha256"] = sha;
       },
       nullptr, "没有找到内容一致的图片或视频"},
      {"no such content", [](Json& r) { r["sha256"] = std::string(64, '0'); }, nullptr,
       "没有找到内容一致的图片或视频"},
  };
  test::ScratchDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / fmt::format("case{}", i);
    // The picture is present with the right content in each case, so a refusal comes from the
    // record and not from an absent file.
    Json record = scan_record("A1", "pic.jpg", scan_photo(folder / "pic.jpg", 3));
    if (c.raw) {
      test::write_file(folder / ".quorvelle" / "A1.json", c.raw);
    } else {
      c.change(record);
      put_scan_record(folder, "A1.json", record);
    }
    const auto scan = scan_or_fail(folder, false);
    EXPECT_TRUE(scan.records.empty());
    ASSERT_EQ(scan.refusals.size(), 1u);
    const auto& item = scan.refusals.front();
    // An expected text ending in ": " is only a prefix, since the parser's own wording follows it.
    // The size check makes sure that something does follow.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(item.message.starts_with(c.message)) << item.message;
      EXPECT_GT(item.message.size(), c.message.size());
    } else {
      EXPECT_EQ(item.message, c.message);
    }
    EXPECT_EQ(item.record_path, (fs::canonical(folder) / ".quorvelle" / "A1.json").string());
    EXPECT_EQ(item.file, "A1.json");
    // A refusal carries no id, even when the record has a readable one, as the tombstone does.
    EXPECT_EQ(item.asset_id, std::nullopt);
    EXPECT_EQ(item.action, "blocked");
  }
}

// What passes at the edge of each limit, and what other analysis kinds may hold.
TEST(RestoreScan, RecordsAtTheirLimitsAreAccepted) {
  // Counterparts to the refusals above: each value sits at a limit or has a form that must be let
  // through, and one accepted record is expected per case.
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"id of 128", [](Json& r) { r["asset"]["id"] = std::string(127, 'a') + "_"; }},
      {"1000 tags, analyses and prompts",
       [](Json& r) {
         // The three lists are filled together, 3,000 entries in all, so the limit of 1,000 has to
         // apply to each list by itself.
         for (int i = 0; i < 1000; ++i) {
           r["tags"].push_back({{"name", fmt::format("t{}", i)}, {"id", i}, {"origin", "auto"}});
           r["analyses"].push_back(
               {{"id", fmt::format("n{}", i)}, {"kind", "keywords"}, {"payload", "{}"}});
           r["prompts"].push_back({{"id", fmt::format("p{}", i)}, {"body", "b"}});
         }
       }},
      {"tag name of 1000 bytes after trimming",
       [](Json& r) {
         // 1,003 bytes as written: two spaces, 1,000 letters and a line break. The limit applies
         // to the 1,000 that remain after trimming.
         r["tags"].push_back({{"name", "  " + std::string(1000, 't') + "\n"}});
       }},
      {"other kinds' payloads are not read",
       [](Json& r) {
         // A list and plain text would both be refused for the kind "caption". "Caption" with a
         // capital is a different kind, so its payload is left unread.
         r["analyses"].push_back({{"id", "n1"}, {"kind", "layer_workspace"}, {"payload", "[1,2]"}});
         r["analyses"].push_back({{"id", "n2"}, {"kind", "Caption"}, {"payload", "not json"}});
       }},
      {"optional members null",
       [](Json& r) {
         // Null in an optional member has to read like an absent one and not like a value of the
         // wrong type.
         r["analyses"].push_back({{"id", "n1"},
                                  {"kind", "caption"},
                                  {"payload", "{\"text\":\"门\"}"},
                                  {"provider", nullptr},
                                  {"created_at", nullptr}});
         r["tags"].push_back({{"name", "红"}, {"color", nullptr}});
         r["prompts"].push_back({{"id", "p1"}, {"body", "b"}, {"title", nullptr}});
         r["asset"]["library_hidden"] = true;
         r["asset"]["duration"] = 2;
       }},
      {"unknown members are ignored",
       [](Json& r) {
         r["extra"] = {{"x", 1}};
         r["asset"]["phash"] = "abc";
         r["asset"]["future"] = Json::array();
         r["tags"].push_back({{"name", "t"}, {"weight", 0.5}});
       }},
  };
  test::ScratchDir dir;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const fs::path folder = dir / fmt::format("case{}", i);
    Json record = scan_record("A1", "pic.jpg", scan_photo(folder / "pic.jpg", 4));
    cases[i].second(record);
    put_scan_record(folder, "A1.json", record);
    const auto scan = scan_or_fail(folder, false);
    EXPECT_EQ(scan.records.size(), 1u) << (scan.refusals.empty() ? "" : messages_of(scan)[0]);
  }

  // A key given twice in the file: the later value is the one read.
  const fs::path twice = dir / "twice";
  const std::string sha = scan_photo(twice / "pic.jpg", 5);
  // Written as text because a Json object holds each key once. If the earlier values were read,
  // version 1 would be refused and the id would be B.
  test::write_file(twice / ".quorvelle" / "A1.json",
                   R"({"version":1,"version":2,"file":"pic.jpg","sha256":")" + sha +
                       R"(","asset":{"id":"B","id":"A1","name":"n"},"analyses":[],"tags":[],)"
                       R"("prompts":[]})");
  const auto scan = scan_or_fail(twice, false);
  ASSERT_EQ(scan.records.size(), 1u) << messages_of(scan)[0];
  EXPECT_EQ(scan.records[0].record.asset.id, "A1");
}

TEST(RestoreScan, RecordFileSizeLimitIsExact) {
  test::ScratchDir dir;
  const std::string sha = scan_photo(dir / "pic.jpg", 6);
  std::string text = scan_record("A1", "pic.jpg", sha).dump();
  // White space after the value is legal JSON, so the padding changes the size and not the record.
  // The next line pins the limit itself to 16 * 1024 * 1024 bytes, so that raising the constant
  // does not go unnoticed.
  std::string exact = text + std::string(kMaxRecordFileBytes - text.size(), ' ');
  ASSERT_EQ(exact.size(), 16'777'216u);
  test::write_file(dir / ".quorvelle" / "A1.json", exact);
  // Same record with one byte more, so size is the only reason to refuse it.
  test::write_file(dir / ".quorvelle" / "A2.json", exact + " ");

  const auto scan = scan_or_fail(dir.path(), false);
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_EQ(scan.records[0].record.asset.id, "A1");
  // The digest includes the padding: the file is hashed as stored.
  EXPECT_EQ(scan.records[0].record_digest, test::sha256_hex(exact));
  ASSERT_EQ(scan.refusals.size(), 1u);
  EXPECT_EQ(scan.refusals[0].file, "A2.json");
  EXPECT_EQ(scan.refusals[0].message, "资料文件超过 16 MB，未读取");
}

// Entries passed over because of their name or type must leave no trace, neither a record nor a
// refusal. Each regular file here holds a good record whose picture is present.
TEST(RestoreScan, OnlyLowerCaseJsonFilesThatAreNotReservedAreRead) {
  test::ScratchDir dir;
  const std::string sha = scan_photo(dir / "pic.jpg", 7);
  const Json record = scan_record("A1", "pic.jpg", sha);
  for (const char* name : {"PHOTO.JSON", "a.Json", "classification.json", "project.json",
                           "source.json", "notes.txt", ".json"}) {
    put_scan_record(dir.path(), name, record);
  }
  // This lands in `.quorvelle/.quorvelle`, so it would turn up only if record folders were
  // themselves walked.
  put_scan_record(dir / ".quorvelle", "nested.json", record);
  fs::create_directory(dir / ".quorvelle" / "folder.json");
  // The target is written on the next line, so the link is not dangling by the time of the scan.
  // It is skipped for being a link.
  fs::create_symlink(dir / "elsewhere.json", dir / ".quorvelle" / "link.json");
  test::write_file(dir / "elsewhere.json", record.dump());

  const auto scan = scan_or_fail(dir.path(), true);
  EXPECT_TRUE(scan.records.empty());
  EXPECT_TRUE(scan.refusals.empty()) << scan.refusals.front().record_path;

  // The same record under an ordinary name is read, which shows that the picture and content were
  // in order all along.
  put_scan_record(dir.path(), "A1.json", record);
  EXPECT_EQ(scan_or_fail(dir.path(), true).records.size(), 1u);
}

TEST(RestoreScan, WhichFoldersAreWalked) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  // A record in each place; the folder name says whether it is read by a recursive scan.
  const std::map<std::string, bool> places = {{"", true},           {"sub", true},
                                              {"sub/deeper", true}, {".git", false},
                                              {"sub/.x", false},    {"linked", false}};
  int seed = 10;
  for (const auto& [rel, read] : places) {
    // The record for `linked` is stored outside the root and becomes reachable through the link
    // made after the loop.
    const fs::path folder = rel == "linked" ? outside : root / rel;
    const std::string id = rel.empty() ? "ROOT" : fmt::format("R{}", seed);
    put_scan_record(folder, id + ".json",
                    scan_record(id, "p.jpg", scan_photo(folder / "p.jpg", seed)));
    ++seed;
  }
  fs::create_directory_symlink(outside, root / "linked");

  std::set<std::string> recursive_found;
  // The loop runs over a member of a temporary. Binding to the member directly keeps the whole
  // scan alive until the loop ends; going through a function that returns a reference to it might
  // not.
  for (const auto& x : scan_or_fail(root, true).records) {
    // The first parent_path removes the file name and the second removes `.quorvelle`, leaving the
    // folder that was walked.
    recursive_found.insert(fs::path(x.record_path).parent_path().parent_path().string());
  }
  const fs::path real_root = fs::canonical(root);
  EXPECT_EQ(recursive_found,
            (std::set<std::string>{real_root.string(), (real_root / "sub").string(),
                                   (real_root / "sub/deeper").string()}));

  const auto flat = scan_or_fail(root, false);
  ASSERT_EQ(flat.records.size(), 1u);
  EXPECT_EQ(flat.records[0].record.asset.id, "ROOT");
}

// Three shapes of `.quorvelle` with three outcomes: a link to a real folder is refused and the
// scan goes on, a dangling link is passed over, and a plain file fails the scan.
TEST(RestoreScan, RecordFolderThatLinksOutIsRefusedAndAPlainFileFailsTheScan) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  const fs::path elsewhere = dir / "elsewhere";
  // The picture lies in the root and the record behind the link, so following the link would
  // produce an accepted record.
  put_scan_record(elsewhere / "x", "A1.json",
                  scan_record("A1", "p.jpg", scan_photo(root / "p.jpg", 20)));
  fs::create_directory_symlink(elsewhere / "x" / ".quorvelle", root / ".quorvelle");

  const auto scan = scan_or_fail(root, true);
  EXPECT_TRUE(scan.records.empty());
  ASSERT_EQ(scan.refusals.size(), 1u);
  const fs::path real_root = fs::canonical(root);
  // The refusal concerns a folder and not a record file: its path is the `.quorvelle` link and its
  // `file` is the folder that holds it.
  EXPECT_EQ(scan.refusals[0].record_path, (real_root / ".quorvelle").string());
  EXPECT_EQ(scan.refusals[0].file, real_root.string());
  EXPECT_EQ(scan.refusals[0].message, "资料目录是外部链接，已跳过");
  EXPECT_EQ(scan.refusals[0].asset_id, std::nullopt);

  // A link to nowhere is no record folder at all.
  fs::remove(root / ".quorvelle");
  fs::create_directory_symlink(dir / "missing", root / ".quorvelle");
  const auto dangling = scan_or_fail(root, true);
  EXPECT_TRUE(dangling.records.empty());
  EXPECT_TRUE(dangling.refusals.empty());

  fs::remove(root / ".quorvelle");
  test::write_file(root / ".quorvelle", "not a folder");
  EXPECT_TRUE(scan_failure(root, true).starts_with("io: ")) << scan_failure(root, true);
}

// A picture is identified by content. The file name in the record settles the choice among equal
// copies, and without it a match needs exactly one copy.
TEST(RestoreScan, MatchingPrefersTheNamedFileThenASingleCopy) {
  test::ScratchDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> copies;  // files holding the record's content
    std::string expected;             // the match, or the refusal
  };
  // Media files are told by extension, whatever its letter case: JPEG bytes count under `clip.MP4`
  // but not under `named.txt`.
  const std::vector<Case> cases = {
      {"named file holds it, copies too", {"named.jpg", "copy1.jpg", "copy2.jpg"}, "named.jpg"},
      {"renamed, one copy", {"renamed.jpg"}, "renamed.jpg"},
      {"renamed, two copies", {"one.jpg", "two.jpg"}, "存在多个相同副本，无法确定原文件"},
      {"only a non-media file", {"named.txt"}, "没有找到内容一致的图片或视频"},
      {"a video copy counts", {"clip.MP4"}, "clip.MP4"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / fmt::format("case{}", i);
    const std::string content = test::photo_bytes(16, 16, 30, test::ImageFormat::Jpeg);
    for (const auto& name : c.copies) test::write_file(folder / name, content);
    // Where no copy has the recorded name, a different picture is put there. The scan then has to
    // see that the named file's content is wrong and look further, rather than find it missing.
    if (std::find(c.copies.begin(), c.copies.end(), "named.jpg") == c.copies.end()) {
      scan_photo(folder / "named.jpg", 31);  // the named file, holding something else
    }
    put_scan_record(folder, "A1.json", scan_record("A1", "named.jpg", test::sha256_hex(content)));
    const auto scan = scan_or_fail(folder, false);
    // The expected text serves two purposes: one that ends in a media extension names the matched
    // file, any other is the refusal message.
    if (c.expected.ends_with(".jpg") || c.expected.ends_with(".MP4")) {
      ASSERT_EQ(scan.records.size(), 1u) << messages_of(scan)[0];
      EXPECT_EQ(scan.records[0].media_path, fs::canonical(folder / c.expected));
    } else {
      ASSERT_EQ(scan.refusals.size(), 1u);
      EXPECT_EQ(scan.refusals[0].message, c.expected);
    }
  }
}

// Opens of each file in `folder` while `work` runs, counted through inotify.
std::map<std::string, int> opens_during(const fs::path& folder, const std::function<void()>& work) {
  // Non-blocking, so that the read loop below ends once the queue is empty instead of waiting for
  // further events.
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  EXPECT_TRUE(watch.valid());
  // The watch covers direct entries of the folder only. Records opened inside `.quorvelle` do not
  // appear in the counts.
  EXPECT_GE(::inotify_add_watch(watch.get(), folder.c_str(), IN_OPEN), 0);
  work();
  std::map<std::string, int> opens;
  // The bytes are read in place as inotify_event, so the buffer needs that type's alignment.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(watch.get(), buf, sizeof buf);
    if (n <= 0) break;
    // One read may return several events of different length. Each is the fixed header followed by
    // `len` bytes of name, so the step is the sum of both.
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // Events about the watched folder itself have no name, and IN_ISDIR marks subfolders such as
      // `.quorvelle`. Both are left out, which leaves the files.
      if (e->len > 0 && !(e->mask & IN_ISDIR)) ++opens[e->name];
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return opens;
}

// Reading a picture to hash it is the costly step, so a digest worked out for one record has to be
// kept for the others in the folder.
TEST(RestoreScan, EachMediaFileIsReadAtMostOnceAndTheNamedFileFirst) {
  test::ScratchDir dir;
  const fs::path folder = dir / "pics";
  std::vector<std::string> shas;
  for (int i = 0; i < 4; ++i)
    shas.push_back(scan_photo(folder / fmt::format("p{}.jpg", i), 40 + i));
  // Two records name their own files; three name files that are gone, so every other file is
  // compared for them.
  put_scan_record(folder, "A0.json", scan_record("A0", "p0.jpg", shas[0]));
  put_scan_record(folder, "A1.json", scan_record("A1", "p1.jpg", shas[1]));
  put_scan_record(folder, "A2.json", scan_record("A2", "gone2.jpg", shas[2]));
  put_scan_record(folder, "A3.json", scan_record("A3", "gone3.jpg", shas[3]));
  // No file has this digest, so A4 stays unmatched after all four pictures are compared and
  // becomes the single refusal.
  put_scan_record(folder, "A4.json", scan_record("A4", "gone4.jpg", std::string(64, 'f')));

  RestoreScan scan;
  // The pictures were written before the watch starts, so the opens made by the setup are not
  // counted.
  const auto opens = opens_during(folder, [&] { scan = scan_or_fail(folder, false); });
  EXPECT_EQ(scan.records.size(), 4u);
  ASSERT_EQ(scan.refusals.size(), 1u);
  for (int i = 0; i < 4; ++i) {
    // The count is asked first because `at` throws for a name that is absent; a picture never
    // opened then shows as 0 instead of ending the test.
    EXPECT_EQ(opens.count(fmt::format("p{}.jpg", i)) ? opens.at(fmt::format("p{}.jpg", i)) : 0, 1)
        << "p" << i;
  }

  // Only records that name their own files: nothing else is read.
  const fs::path named = dir / "named";
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("n{}.jpg", i);
    put_scan_record(named, fmt::format("N{}.json", i),
                    scan_record(fmt::format("N{}", i), name, scan_photo(named / name, 50 + i)));
  }
  // No record names this picture and each record finds its own file, so there is no reason to open
  // it.
  scan_photo(named / "unrelated.jpg", 60);
  const auto named_opens = opens_during(named, [&] { scan = scan_or_fail(named, false); });
  EXPECT_EQ(scan.records.size(), 3u);
  EXPECT_EQ(named_opens.count("unrelated.jpg"), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(named_opens.at(fmt::format("n{}.jpg", i)), 1);
}

TEST(RestoreScan, ResultsAndRefusalsAreOrderedByRecordPathBytes) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  // Names chosen so that walk order, listing order and byte order disagree.
  const std::vector<std::string> folders = {"b", "a", "a b", "a-", "é", "z", "a/b"};
  int seed = 70;
  for (const auto& f : folders) {
    const std::string id = fmt::format("I{}", seed);
    put_scan_record(root / f, id + ".json",
                    scan_record(id, "p.jpg", scan_photo(root / f / "p.jpg", seed)));
    // An empty object has no version and is refused, so each folder gives one record and one
    // refusal and both lists can be checked against the same order.
    test::write_file(root / f / ".quorvelle" / "bad.json", "{}");
    ++seed;
  }
  const auto scan = scan_or_fail(root, true);
  ASSERT_EQ(scan.records.size(), folders.size());
  ASSERT_EQ(scan.refusals.size(), folders.size());
  // Byte order of the paths: " " < "-" < "/" < letters < the lead byte of "é".
  const fs::path real = fs::canonical(root);
  std::vector<std::string> expected;
  // What follows the folder name decides: "a b" and "a-" come before "a" because a space and "-"
  // are lower than the "/" after "a". "a" precedes "a/b" since "." of `.quorvelle` is lower than
  // "b". Comparing fs::path values would go part by part and put "a" first.
  for (const char* f : {"a b", "a-", "a", "a/b", "b", "z", "é"}) {
    expected.push_back((real / f / ".quorvelle").string());
  }
  std::vector<std::string> got;
  for (const auto& x : scan.records) got.push_back(fs::path(x.record_path).parent_path().string());
  EXPECT_EQ(got, expected);
  std::vector<std::string> refused;
  for (const auto& r : scan.refusals) {
    refused.push_back(fs::path(r.record_path).parent_path().string());
  }
  EXPECT_EQ(refused, expected);
}

// The limit concerns folders examined, whether or not they hold records; none here does.
TEST(RestoreScan, FolderLimitIsExact) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root);
  // The root and 999 subfolders: 1,000 folders examined.
  for (int i = 0; i < 999; ++i) fs::create_directory(root / fmt::format("d{:03}", i));
  fs::create_directory(root / ".hidden");  // never counted
  EXPECT_EQ(scan_failure(root, true), "(scanned)");
  // The 1,001st folder. The scan now fails as a whole instead of returning what it found so far.
  fs::create_directory(root / "d999");
  EXPECT_EQ(scan_failure(root, true), "子文件夹过多，请缩小恢复范围");
  // A scan that is not recursive looks at the root alone, so the number of subfolders does not
  // matter to it.
  EXPECT_EQ(scan_failure(root, false), "(scanned)");
}

TEST(RestoreScan, RecordEntryLimitIsExact) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  // Refused entries count toward the limit as accepted ones do.
  for (int i = 0; i < 1000; ++i) {
    // An empty object is enough, as the limit counts entries and not good records.
    test::write_file(root / ".quorvelle" / fmt::format("r{:04}.json", i), "{}");
  }
  const auto scan = scan_or_fail(root, false);
  EXPECT_EQ(scan.refusals.size(), 1000u);
  test::write_file(root / ".quorvelle" / "r1000.json", "{}");
  EXPECT_EQ(scan_failure(root, false), "资料超过一千项，请缩小恢复范围");
}

// The limit applies to the media of one folder, and only where that folder has records to match.
TEST(RestoreScan, MediaPerFolderLimitIsExact) {
  test::ScratchDir dir;
  const fs::path root = dir / "root";
  // The record folder is what makes the scan list the media. Its one record is refused, yet the
  // limit still takes effect.
  test::write_file(root / ".quorvelle" / "r.json", "{}");
  for (int i = 0; i < 10'000; ++i) {
    // Names run from 00000 to 09999, half pictures and half videos, so both kinds have to count
    // toward one total. Empty files will do, since only their names are needed.
    test::write_file(root / fmt::format("{:05}.{}", i, i % 2 ? "jpg" : "mp4"), "");
  }
  // Neither a text file nor a folder with a picture's extension may count; either would push the
  // total past 10,000 and fail the next check.
  test::write_file(root / "notes.txt", "");
  fs::create_directory(root / "folder.jpg");
  EXPECT_EQ(scan_failure(root, false), "(scanned)");
  test::write_file(root / "10000.png", "");
  EXPECT_EQ(scan_failure(root, false), "当前文件夹超过一万项媒体，请分目录恢复");

  // A folder without a record folder does not list its media at all.
  fs::remove_all(root / ".quorvelle");
  EXPECT_EQ(scan_failure(root, false), "(scanned)");
}

TEST(RestoreScan, UnreadableRecordIsRefusedWithTheSystemText) {
  // Root is not held back by permission bits, so the record would be read and no refusal would
  // appear.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  test::ScratchDir dir;
  const std::string sha = scan_photo(dir / "p.jpg", 80);
  put_scan_record(dir.path(), "A1.json", scan_record("A1", "p.jpg", sha));
  fs::permissions(dir / ".quorvelle" / "A1.json", fs::perms::none);
  const auto scan = scan_or_fail(dir.path(), false);
  ASSERT_EQ(scan.refusals.size(), 1u);
  // 13 is EACCES. A system error on a single record is a refusal, unlike the one for a missing
  // root, which fails the scan.
  EXPECT_EQ(scan.refusals[0].message, "io: Permission denied (os error 13)");
}

}  // namespace
}  // namespace qv::core::file_workspace
