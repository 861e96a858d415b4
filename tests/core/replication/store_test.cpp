/*
 * These tests run the replication record store against a scratch directory, a clock set by hand
 * and, but for one case, the real file system. Records are written through the store or put on
 * disk as raw text, then read back by the loaders, and refusals are compared by their exact
 * message. The import tests feed generated clips through copying, probing and hashing. The rebase
 * tests then change the stored paths and check that loading still verifies the file's hash.
 */
#include "core/replication/store.h"

#include <gtest/gtest.h>

#include "common/faulty_file_env.h"
#include "common/scratch_dir.h"
#include "common/video_clips.h"
#include "core/replication/cases.h"
#include "core/replication/preferences.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::core::replication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh store for one test. The member order matters: store is built from dir and from the
// address of clock, so both must be declared before it.
struct Store {
  test::ScratchDir dir;
  // 1'700'000'000 seconds after the epoch is 2023-11-14T22:13:20 UTC, the updatedAt value expected
  // further down.
  SettableClock clock{1'700'000'000};
  RecordStore store{dir / "video-replication", std::make_shared<ReplicationShared>(), &clock,
                    &files::real_file_env()};
  // The root exists from the start, so a test can list it or put record folders into it by hand.
  Store() { fs::create_directories(store.root); }
  // Takes a result of whatever value type and gives "" for success. A table can then hold "" for
  // an expected success, and a call that wrongly succeeds fails the comparison with a message.
  std::string error_of(const auto& result) { return result ? "" : error_text(result.error()); }
  static std::string error_text(const AppError& e) { return e.text(); }
};

// A well-formed id, 32 lowercase hex digits, that is fixed so that tests can name the record's
// folder themselves.
const std::string kA = std::string(32, 'a');

TEST(ReplicationStore, RecordIdsAndTimestamps) {
  // Upper case, too short, too long, a letter outside hex, a path that climbs out of the root, and
  // nothing at all. The id becomes a folder name, so each must be refused before a path is built
  // from it.
  for (const char* bad : {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag",
                          "../aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""}) {
    auto r = check_replication_record_id("/r", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "无效的复刻记录编号");
  }
  // Ids carry no hyphens, so the version digit that stands at index 14 of a hyphenated UUID is
  // found at index 12.
  const auto id = new_replication_record_id();
  EXPECT_TRUE(is_replication_record_id(id));
  EXPECT_EQ(id[12], '4');  // the version nibble

  SettableClock clock;
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1'700'000'000));
  // The fraction takes no digits, or three, six or nine, whichever is the shortest that holds the
  // value: 250 ms gives .250 and 7 ns gives .000000007. The last row needs a system_clock that
  // ticks in nanoseconds, as libstdc++'s does; with a coarser one it would not compile.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {base, "2023-11-14T22:13:20+00:00"},
      {base + milliseconds(250), "2023-11-14T22:13:20.250+00:00"},
      {base + microseconds(1), "2023-11-14T22:13:20.000001+00:00"},
      {base + nanoseconds(7), "2023-11-14T22:13:20.000000007+00:00"}};
  for (const auto& [t, text] : cases) {
    clock.set(t);
    EXPECT_EQ(now_rfc3339(clock), text);
  }
}

TEST(ReplicationStore, WriteIsSortedPrettyWithoutFinalNewlineAndUpdatesMerge) {
  Store s;
  // The keys of zeta are given out of order on purpose, to show that nested objects are sorted
  // too.
  json record = {{"id", kA}, {"projectId", "p"}, {"zeta", {{"b", 1}, {"a", 2}}}, {"alpha", "中文"}};
  ASSERT_TRUE(write_record_atomically(s.store, record));
  const std::string text = test::read_file(s.store.root / kA / "record.json");
  // The whole text is compared, which fixes the key order at both levels, the two-space indent,
  // the unescaped Chinese and the missing final newline.
  EXPECT_EQ(text,
            "{\n  \"alpha\": \"中文\",\n  \"id\": \"" + kA +
                "\",\n  \"projectId\": \"p\",\n  \"zeta\": {\n    \"a\": 2,\n    \"b\": 1\n  }\n}");
  EXPECT_FALSE(fs::exists(s.store.root / kA / "record.tmp"));

  auto bad = write_record_atomically(s.store, json{{"id", "ABC"}});
  EXPECT_EQ(s.error_of(bad), "无效的复刻记录编号");

  // The patch brings its own updatedAt, which must lose to the store's clock, while alpha, which
  // the patch does not name, must survive the merge.
  auto updated = update_replication_record(s.store, kA, json{{"state", "x"}, {"updatedAt", "old"}});
  ASSERT_TRUE(updated);
  EXPECT_EQ((*updated)["updatedAt"], "2023-11-14T22:13:20+00:00");
  EXPECT_EQ((*updated)["alpha"], "中文");
  EXPECT_EQ(*read_replication_record(s.store.root, kA), *updated);
  // A patch that is not an object has no members to merge and is refused.
  EXPECT_EQ(s.error_of(update_replication_record(s.store, kA, json::array())), "更新格式错误");

  EXPECT_EQ(s.error_of(load_record_for_project(s.store.root, kA, "q")), "记录不属于当前项目");
  // A plain write replaces the record instead of merging, so projectId is gone afterwards. Such a
  // record belongs to no named project, yet an empty project argument skips the check and loads
  // it.
  ASSERT_TRUE(write_record_atomically(s.store, json{{"id", kA}}));
  EXPECT_EQ(s.error_of(load_record_for_project(s.store.root, kA, "p")), "记录不属于当前项目");
  EXPECT_TRUE(load_record_for_project(s.store.root, kA, ""));

  test::write_file(s.store.root / kA / "record.json", "{oops");
  // Just the prefix is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(s.error_of(read_replication_record(s.store.root, kA)).starts_with("json: "));
}

TEST(ReplicationStore, PublicViewShowsStaleJobsInterruptedAndHidesPathAndHash) {
  ReplicationShared shared;
  const json job = {
      {"id", kA}, {"state", "queued"}, {"path", "/x"}, {"hash", "h"}, {"message", ""}};
  // Nothing is registered as running yet, as after a restart, so a queued job can no longer be
  // making progress and its empty message is replaced.
  auto view = mark_interrupted_jobs(shared, job);
  EXPECT_EQ(view["state"], "interrupted");
  EXPECT_EQ(view["message"], "任务已中断；恢复仅查询原 Cloud 任务");
  EXPECT_FALSE(view.contains("path"));
  EXPECT_FALSE(view.contains("hash"));
  // The same record with its id registered as running keeps its state: the difference comes from
  // the shared set, not from the record.
  shared.insert_running(kA);
  EXPECT_EQ(mark_interrupted_jobs(shared, job)["state"], "queued");
  EXPECT_EQ(mark_interrupted_jobs(shared, json{{"id", kA}, {"state", "failed"}})["state"],
            "failed");
}

// Records travel with the library and may come from other versions or a hand edit: a member
// that is missing or of another type counts as empty, a key nobody knows is kept, and a document
// that is no object at all is a record with every member empty.
TEST(ReplicationStore, ReadersTakeMissingOrMistypedMembersAsEmpty) {
  Store s;
  const fs::path clip = s.dir / "clip.mp4";
  test::write_file(clip, "video bytes");
  const std::string hash = *hash_file_sha256(clip);
  const std::string changed = kReferenceChanged;
  // One stored document and what the two loaders say of it; an empty error means that the load
  // succeeds.
  struct Case {
    std::string text;  // the stored record.json
    std::string project;
    std::string load_error;       // load_record_for_project
    std::string reference_error;  // load_reference_record
  };
  // The rows show the order of the checks in load_reference_record: project first, then kind, then
  // file and hash. {"projectId":5} with project "p" therefore reports the other project, although
  // it is no reference either. Missing path, missing file, missing hash and a hash of the wrong
  // type all end in the same message.
  const Case cases[] = {
      {R"({"projectId":5})", "", "", kNotReference},
      {R"({"projectId":5})", "p", kOtherProject, kOtherProject},
      {R"({"projectId":["p"]})", "p", kOtherProject, kOtherProject},
      {"[1,2]", "", "", kNotReference},
      {R"("text")", "p", kOtherProject, kOtherProject},
      {"null", "", "", kNotReference},
      {R"({"projectId":"p","kind":["reference"]})", "p", "", kNotReference},
      {R"({"projectId":"p","kind":"Reference"})", "p", "", kNotReference},
      {R"({"projectId":"p","kind":"reference"})", "p", "", changed},
      {R"({"projectId":"p","kind":"reference","path":7})", "p", "", changed},
      {R"({"projectId":"p","kind":"reference","path":")" + (s.dir / "gone.mp4").string() + "\"}",
       "p", "", changed},
      {R"({"projectId":"p","kind":"reference","path":")" + clip.string() + "\"}", "p", "", changed},
      {R"({"projectId":"p","kind":"reference","path":")" + clip.string() + R"(","hash":1})", "p",
       "", changed},
      {R"({"projectId":"p","kind":"reference","path":")" + clip.string() + R"(","hash":")" + hash +
           R"(","extra":{"a":[1]},"duration":"long"})",
       "p", "", ""},
  };
  fs::create_directories(s.store.root / kA);
  for (const auto& c : cases) {
    // Written straight to disk, since write_record_atomically would refuse these texts for having
    // no textual id. The loaders find the record by its folder name and do not need the id inside.
    test::write_file(s.store.root / kA / "record.json", c.text);
    EXPECT_EQ(s.error_of(load_record_for_project(s.store.root, kA, c.project)), c.load_error)
        << c.text;
    auto reference = load_reference_record(s.store.root, kA, c.project);
    EXPECT_EQ(s.error_of(reference), c.reference_error) << c.text;
    // The accepted record comes back whole, with the unknown key extra and the mistyped duration
    // untouched.
    if (reference) EXPECT_EQ(*reference, json::parse(c.text));
  }

  // The writer names the folder by a textual id only.
  for (const json& bad : {json{{"id", 5}}, json::array({kA}), json(kA), json::object()}) {
    // A number as id, an array, a bare string that would itself be a valid id, and an object
    // without id.
    EXPECT_EQ(s.error_of(write_record_atomically(s.store, bad)), kInvalidRecordId) << bad.dump();
  }

  // The public view: a running state needs a running textual id; anything else stays as it was.
  s.store.shared->insert_running(kA);
  // With kA running, an id of [kA] still does not count as running, because it is an array. States
  // are matched by exact case, so "Queued" is left alone. Path and hash are dropped even then,
  // whatever their type, and documents that are no objects pass through as they are.
  const std::pair<json, json> views[] = {
      {json{{"id", kA}, {"state", 5}}, json{{"id", kA}, {"state", 5}}},
      {json{{"id", kA}, {"state", "analyzing"}}, json{{"id", kA}, {"state", "analyzing"}}},
      {json{{"state", "queued"}},
       json{{"state", "interrupted"}, {"message", "任务已中断；恢复仅查询原 Cloud 任务"}}},
      {json{{"id", json::array({kA})}, {"state", "rewriting"}, {"path", 1}},
       json{{"id", json::array({kA})},
            {"state", "interrupted"},
            {"message", "任务已中断；恢复仅查询原 Cloud 任务"}}},
      {json{{"state", "Queued"}, {"hash", nullptr}, {"x", 1}}, json{{"state", "Queued"}, {"x", 1}}},
      {json::array({1}), json::array({1})},
      {json("queued"), json("queued")},
  };
  for (const auto& [record, view] : views) {
    EXPECT_EQ(mark_interrupted_jobs(*s.store.shared, record), view) << record.dump();
  }
}

// A move rewrites only reference records with a textual path under the old root.
TEST(ReplicationStore, RebaseLeavesRecordsItCannotReadAlone) {
  Store s;
  const fs::path old_root = s.dir / "old";
  // Neither the old folder nor the new one is created here, so the rewrite has to work on the text
  // of the path and not on the files behind it.
  const std::string under = (old_root / "x.mp4").string();
  const std::pair<json, bool> cases[] = {
      {json{{"kind", "reference"}, {"path", under}}, true},
      {json{{"kind", "reference"}, {"path", under}, {"extra", {1, 2}}}, true},
      {json{{"path", under}}, false},
      {json{{"kind", json::array({"reference"})}, {"path", under}}, false},
      {json{{"kind", "reference"}, {"path", json::array({under})}}, false},
      {json{{"kind", "reference"}, {"path", 3}}, false},
      {json{{"kind", "reference"}}, false},
  };
  // Each case overwrites the same record folder, so the root holds one record and the count can be
  // only 0 or 1.
  for (const auto& [record, moved] : cases) {
    json stored = record;
    stored["id"] = kA;
    ASSERT_TRUE(write_record_atomically(s.store, stored));
    auto n = rebase_reference_paths(files::real_file_env(), s.store.root, old_root, s.dir / "new");
    ASSERT_TRUE(n) << record.dump();
    EXPECT_EQ(*n, moved ? 1u : 0u) << record.dump();
    json expected = stored;
    if (moved) expected["path"] = (s.dir / "new" / "x.mp4").string();
    // The whole record is compared, so a rebase may change path and nothing else: no new updatedAt
    // and no lost extra member.
    EXPECT_EQ(*read_replication_record(s.store.root, kA), expected) << record.dump();
  }
}

TEST(ReplicationStore, TextLimitCountsCharactersAndRefusesEverythingElseAlike) {
  // A hundred characters but 300 bytes in UTF-8; a limit that counted bytes would refuse this
  // title.
  const std::string hundred_chinese = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "字";
    return s;
  }();
  EXPECT_TRUE(check_text_length(json{{"title", hundred_chinese}}, "title", 100));
  EXPECT_TRUE(check_text_length(json{{"title", std::string(100, 'x')}}, "title", 100));
  // One character too many, blanks alone, a number, null, a missing member and a document that is
  // no object. All give the same message, which names the field and the limit.
  for (const json& bad :
       {json{{"title", std::string(101, 'x')}}, json{{"title", "   "}}, json{{"title", 5}},
        json{{"title", nullptr}}, json::object(), json("text")}) {
    auto r = check_text_length(bad, "title", 100);
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().text(), "title 需为 1–100 字");
  }
}

TEST(ReplicationStore, ImportCopiesHashesAndRefusesBadSources) {
  Store s;
  const fs::path clip = s.dir / "clip.mp4";
  test::make_clip(clip, {.seconds = 1.0});
  auto view = import_reference_video(s.store, "p", clip, std::string("asset-1"));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["kind"], "reference");
  EXPECT_EQ((*view)["name"], "clip.mp4");
  EXPECT_EQ((*view)["sourceAssetId"], "asset-1");
  EXPECT_FALSE(view->contains("path"));
  // The public view hides the path, so the id leads back to the full record. Loading it also
  // hashes the copy again.
  const std::string id = (*view)["id"];
  auto stored = load_reference_record(s.store.root, id, "p");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ((*stored)["path"], (s.store.root / id / "source.mp4").string());
  // The stored hash is compared with that of the original clip, which shows that the copy and the
  // source have the same content.
  EXPECT_EQ((*stored)["hash"], *hash_file_sha256(clip));
  // The import copies and does not move: the user's own file stays where it was.
  EXPECT_TRUE(fs::exists(clip));

  // A changed copy is refused from then on.
  test::write_file(s.store.root / id / "source.mp4", "other bytes");
  EXPECT_EQ(s.error_of(load_reference_record(s.store.root, id, "p")),
            "参考视频已缺失或内容改变，历史文本仍保留，请重新选择视频");
  // A missing copy gets the same message as a changed one.
  fs::remove(s.store.root / id / "source.mp4");
  EXPECT_EQ(s.error_of(load_reference_record(s.store.root, id, "p")),
            "参考视频已缺失或内容改变，历史文本仍保留，请重新选择视频");

  const fs::path text = s.dir / "notes.txt";
  test::write_file(text, "hello");
  const fs::path audio_only = s.dir / "audio.mp4";
  test::make_clip(audio_only, {.seconds = 1.0, .video = false});
  // A missing path and a folder both get the message about size, while a plain file that is no
  // video gets the one about track and duration.
  const std::pair<fs::path, const char*> refused[] = {
      {s.dir / "missing.mp4", "参考视频最大 200 MiB"},
      {s.dir.path(), "参考视频最大 200 MiB"},
      {text, "请选择包含有效视频轨、时长不超过 120 秒的视频"},
      // The probe's own refusal comes through unchanged.
      {audio_only, "视频没有有效视频轨"}};
  for (const auto& [path, message] : refused) {
    EXPECT_EQ(s.error_of(import_reference_video(s.store, "p", path, std::nullopt)), message)
        << path;
  }
  // Only the one good import left a folder.
  EXPECT_EQ(*list_record_ids(s.store.root), std::vector<std::string>{id});
}

TEST(ReplicationStore, AFailedCopyLeavesNoRecordFolderBehind) {
  Store s;
  const fs::path clip = s.dir / "clip.mp4";
  test::make_clip(clip, {.seconds = 1.0, .audio = false});
  test::FaultyFileEnv full;
  // The disk fills up part way through the copy, once the record folder may already exist.
  full.fail_writes_after(1000, ENOSPC);
  // A copy of the store with its environment exchanged; s.store keeps the real one, so the checks
  // below can still read the directory.
  RecordStore store = s.store;
  store.env = &full;
  auto r = import_reference_video(store, "p", clip, std::nullopt);
  ASSERT_FALSE(r);
  // The error keeps the system's code, so a caller can tell a full disk from other failures.
  EXPECT_EQ(r.error().io_error()->code, ENOSPC);
  EXPECT_TRUE(list_record_ids(s.store.root)->empty());
  // Looks at the plain names in the root, so a leftover under a name that is no record id would be
  // noticed as well.
  EXPECT_TRUE(test::names_in(s.store.root).empty());
}

TEST(ReplicationStore, ImportDurationLimitIsInclusive) {
  Store s;
  const fs::path exact = s.dir / "exact.mp4";
  const fs::path over = s.dir / "over.mp4";
  // At 10 frames a second the limit falls on a whole frame: 120.0 s is 1200 frames and 120.5 s is
  // 1205. The tiny picture without sound keeps two-minute clips cheap to make.
  test::make_clip(exact, {.seconds = 120.0, .width = 64, .height = 64, .fps = 10, .audio = false});
  test::make_clip(over, {.seconds = 120.5, .width = 64, .height = 64, .fps = 10, .audio = false});
  EXPECT_TRUE(import_reference_video(s.store, "p", exact, std::nullopt));
  EXPECT_EQ(s.error_of(import_reference_video(s.store, "p", over, std::nullopt)),
            "请选择包含有效视频轨、时长不超过 120 秒的视频");
}

TEST(ReplicationStore, RebaseAfterARootMoveKeepsTheHashCheck) {
  Store s;
  const fs::path old_root = s.dir / "old";
  const fs::path new_root = s.dir / "new";
  RecordStore old_store = s.store;
  // The record root lies inside the folder that moves, so the stored path begins with old_root and
  // continues through video-replication.
  old_store.root = old_root / "video-replication";
  fs::create_directories(old_store.root);
  const fs::path clip = s.dir / "clip.mp4";
  test::make_clip(clip, {.seconds = 1.0, .audio = false});
  auto view = import_reference_video(old_store, "p", clip, std::nullopt);
  ASSERT_TRUE(view);
  const std::string id = (*view)["id"];
  // A second record without a kind, whose path lies outside the old root; the rebase must neither
  // count nor change it.
  ASSERT_TRUE(write_record_atomically(
      old_store, json{{"id", kA}, {"projectId", "p"}, {"path", "/elsewhere/x.mp4"}}));
  fs::copy(old_root, new_root, fs::copy_options::recursive);
  // With the old tree gone, the stored path points at nothing, so the load below can succeed only
  // through the rewritten one.
  fs::remove_all(old_root);
  // The records are looked up at their new place, while the two roots that follow give the prefix
  // to replace and its replacement.
  auto n = rebase_reference_paths(files::real_file_env(), new_root / "video-replication", old_root,
                                  new_root);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto moved = load_reference_record(new_root / "video-replication", id, "p");
  // Loading hashes the file under the new path, so success proves that the path is right and the
  // content unchanged.
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ((*moved)["path"], (new_root / "video-replication" / id / "source.mp4").string());
  EXPECT_EQ((*read_replication_record(new_root / "video-replication", kA))["path"],
            "/elsewhere/x.mp4");
}

}  // namespace
}  // namespace qv::core::replication
