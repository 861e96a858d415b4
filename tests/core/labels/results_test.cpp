/*
 * Runs the steps of a classification run against a scratch library: which pictures are selected,
 * how an answer is written, how local results are cleared and how a label job ends. Setup goes
 * through fixture helpers and raw SQL, the call under test follows, and the tables are then read
 * back directly. The thread through it is the classification revision: a caller passes the number
 * it started from, and a write based on another number is dropped or refused. The other rule is
 * ownership, since rows of origin manual and legacy outlive what a classifier writes or clears.
 */
#include "core/labels/results.h"

#include <gtest/gtest.h>

#include "common/digest.h"
#include "common/scratch_dir.h"
#include "core/labels/labels.h"
#include "labels_fixture.h"

namespace qv::core::labels::testing {
namespace {

using Ids = std::vector<std::string>;

// Three cloud ids of different age, spelled out so that the tests can record rows under one id and
// ask under another. Asking under kV6 or kV7 accepts rows made under any of the three, while
// asking under kV5 accepts only its own.
const std::string kV5 = "qiv-choice-dimensions/cloud-discovery-v5";
const std::string kV6 = "qiv-choice-dimensions/cloud-discovery-v6";
const std::string kV7 = "qiv-choice-flat-top4-30/cloud-discovery-v7";

// Adds thin wrappers over the calls under test, so that a case names only the arguments it varies.
class ResultsTest : public LabelsTest {
 protected:
  // The values go in by position: asset, model, description, time. Both arguments are pasted into
  // the statement, so they must not hold a single quote.
  void observe(const std::string& asset, const std::string& model) {
    exec("INSERT INTO local_visual_observations VALUES('" + asset + "','" + model + "','x',1)");
  }
  // A failed selection is recorded as a test failure and then read as an empty list, so a case
  // that expects no ids still fails on an error instead of passing by accident.
  Ids select(bool skip_observed, std::string_view classifier, bool pending_only) {
    auto r = select_assets_to_classify(db(), skip_observed, classifier, pending_only);
    EXPECT_TRUE(r) << format_app_error(r.error());
    return r.value_or(Ids{});
  }
  // Leaving out `expected` means the revision read at this moment, so the answer counts as fresh.
  // A case that needs a stale answer passes its own number, such as revision() - 1.
  Result<bool> apply(const std::string& asset, const ClassificationAnswer& answer,
                     const Ids& judged = {}, const std::vector<LabelProposal>& proposals = {},
                     std::optional<std::int64_t> expected = std::nullopt) {
    return apply_classification_result(db(), {.asset_id = asset,
                                              .expected_revision = expected.value_or(revision()),
                                              .answer = answer,
                                              .record_observation = true,
                                              .judged_label_ids = judged,
                                              .classifier_id = kCloudClassifierId,
                                              .proposals = proposals});
  }
  // "tag:origin" of the asset's rows, by tag id.
  Ids rows_of(const std::string& asset) {
    // The connection stays locked until the rows are built. A failed query comes back as the
    // single row "query failed", which matches no expected list, so the error shows up in the
    // comparison.
    auto conn = db().lock();
    return conn
        .query_all(
            "SELECT tag_id||':'||origin FROM asset_tags WHERE asset_id=?1 ORDER BY tag_id",
            [](const db::Statement& s) { return s.get_text(0); }, asset)
        .value_or(Ids{"query failed"});
  }
};

// Walks the filters one by one: extension and thumbnail first, then earlier observations, then the
// queue. The steps build on each other, since each adds rows to the same library.
TEST_F(ResultsTest, SelectionByExtensionThumbnailObservationsAndQueue) {
  // The upper-case extension must pass like "jpg". The times are chosen to test the order too:
  // b-png and a-webp share time 1, so the id decides between them.
  add_picture({.id = "jpg-upper", .ext = "JPG", .created_at = 5});
  add_picture({.id = "b-png", .ext = "png", .created_at = 1});
  add_picture({.id = "a-webp", .ext = "webp", .created_at = 1});
  // This one and the next two must stay out of every list: an unsupported extension, an empty one,
  // and a supported one without a thumbnail.
  add_picture({.id = "tiff", .ext = "tiff"});
  add_picture({.id = "no-ext", .ext = ""});
  add_picture({.id = "no-thumb", .ext = "gif", .thumb = false});
  add_picture({.id = "old-cloud", .ext = "bmp", .created_at = 9});
  add_picture({.id = "local-seen", .ext = "jpeg", .created_at = 9});
  observe("old-cloud", kV5);
  observe("local-seen", std::string(kLocalClassifierId));

  // Oldest first, then by id: a-webp and b-png at 1, jpg-upper at 5, local-seen and old-cloud at
  // 9.
  EXPECT_EQ(select(false, kLocalClassifierId, false),
            (Ids{"a-webp", "b-png", "jpg-upper", "local-seen", "old-cloud"}));
  // A cloud observation never counts for the local classifier, and the other way round; the
  // three newest cloud ids count the older ones as done.
  EXPECT_EQ(select(true, kLocalClassifierId, false),
            (Ids{"a-webp", "b-png", "jpg-upper", "old-cloud"}));
  // old-cloud drops out though its row was made under kV5, and local-seen stays because a local
  // row says nothing about cloud work.
  EXPECT_EQ(select(true, kCloudClassifierId, false),
            (Ids{"a-webp", "b-png", "jpg-upper", "local-seen"}));
  EXPECT_EQ(select(true, kV7, false), (Ids{"a-webp", "b-png", "jpg-upper", "local-seen"}));
  // The same list as for kV7, but for another reason: old-cloud was observed under kV5 itself.
  EXPECT_EQ(select(true, kV5, false), (Ids{"a-webp", "b-png", "jpg-upper", "local-seen"}));
  observe("a-webp", kV7);
  // The row for a-webp comes from kV7, which is newer than kV6, and still counts. Acceptance is by
  // membership in a set of ids, not by age.
  EXPECT_EQ(select(true, kV6, false), (Ids{"b-png", "jpg-upper", "local-seen"}));
  // The oldest id is not among the three newest: only its own observations count for it.
  EXPECT_EQ(select(true, kV5, false), (Ids{"a-webp", "b-png", "jpg-upper", "local-seen"}));

  // Pending-only: queued assets without a manual row, and only while the switch is on.
  exec("INSERT INTO local_auto_classification_pending VALUES('b-png'),('jpg-upper'),('tiff')");
  // The rows were put in the queue by hand while the switch is off, so the switch alone empties
  // the answer.
  EXPECT_EQ(select(false, kLocalClassifierId, true), Ids{});
  exec("UPDATE local_classification_state SET enabled=1");  // empties the queue
  // With the switch on, adding a picture queues it. b-png and jpg-upper do not return below,
  // because their queue rows went when the switch was turned.
  add_picture({.id = "new", .ext = "png", .created_at = 20});
  add_picture({.id = "new-manual", .ext = "png", .created_at = 21});
  add_tag("t", "t");
  // One manual row is enough to keep a picture out of the pending list, while the local row given
  // to new-local below is not.
  tag("new-manual", "t", "manual");
  add_picture({.id = "new-local", .ext = "png", .created_at = 22});
  tag("new-local", "t", "local");
  EXPECT_EQ(select(false, kLocalClassifierId, true), (Ids{"new", "new-local"}));
  observe("new", std::string(kLocalClassifierId));  // the trigger takes it out of the queue
  // skip_observed is false here, so "new" is missing because it left the queue and not because of
  // the observation filter.
  EXPECT_EQ(select(false, kLocalClassifierId, true), Ids{"new-local"});
}

// One answer meets a label in each state it can find it in, so that a change to one rule shows up
// as one wrong row.
TEST_F(ResultsTest, ApplyAssignsFoundLabelsAndKeepsTheUsersRows) {
  // Must come before the picture is added, otherwise nothing is queued and the check for an
  // emptied queue at the end would prove nothing.
  exec("UPDATE local_classification_state SET enabled=1");
  add_picture({.id = "A"});
  ASSERT_EQ(count("SELECT COUNT(*) FROM local_auto_classification_pending"), 1);
  // The label names tell the state each one is in. Eight are made here, which is the number the
  // later count of tags must still give.
  add_tag("judged-local", "judged local");
  add_tag("judged-manual", "judged manual");
  add_tag("judged-legacy", "judged legacy");
  add_tag("confirmed", "confirmed");
  add_tag("rejected", "rejected");
  add_tag("disabled", "Disabled", "manual", false);
  add_tag("poster", "Poster", "auto");
  add_tag("kept", "kept");
  tag("A", "judged-local", "local");
  tag("A", "judged-manual", "manual");
  tag("A", "judged-legacy", "legacy");
  // A local row like that of judged-local, but this label is not in the judged list, so the answer
  // has no say over it and it must survive.
  tag("A", "kept", "local");
  reject("A", "rejected");
  // Read after the setup, so the comparison at the end shows that applying an answer does not
  // itself move the revision.
  const auto before = revision();

  // Of the two names, " #poster" has to lose its blank and "#" and match "Poster", while
  // "disabled" matches a switched-off label. Of the four ids only "confirmed" may be assigned: the
  // others are rejected for this picture, switched off, or no label at all.
  const ClassificationAnswer answer{.description = "a poster",
                                    .label_names = {" #poster", "disabled"},
                                    .label_ids = {"confirmed", "rejected", "disabled", "unknown"}};
  // The judged list names the labels the classifier was asked about. One that was judged but is
  // missing from the answer loses its local row, here judged-local; its manual and legacy
  // neighbours are missing from the answer too and stay.
  const auto applied =
      apply("A", answer, {"judged-local", "judged-manual", "judged-legacy", "confirmed"});
  ASSERT_TRUE(applied) << format_app_error(applied.error());
  EXPECT_TRUE(*applied);
  EXPECT_EQ(rows_of("A"), (Ids{"confirmed:local", "judged-legacy:legacy", "judged-manual:manual",
                               "kept:local", "poster:local"}));
  // "poster" and "disabled" are found regardless of ASCII case: no label is made.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 8);
  // The time is the fixture clock's, which makes the whole row predictable.
  EXPECT_EQ(text("SELECT model||'|'||description||'|'||created_at FROM local_visual_observations "
                 "WHERE asset_id='A'"),
            std::string(kCloudClassifierId) + "|a poster|1750000000");
  // The count was 1 before the call, so recording the observation is what took the picture out of
  // the queue.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_auto_classification_pending"), 0);
  EXPECT_EQ(revision(), before);

  // An existing row of any origin is left as it is; a second observation replaces the first.
  clock_.set_unix_seconds(1'750'000'100);
  // No labels are judged this time, so no row is removed. value_or(false) makes an error and a
  // dropped answer fail alike.
  ASSERT_TRUE(
      apply("A", {.description = "again", .label_names = {}, .label_ids = {"judged-manual"}})
          .value_or(false));
  // Index 2 follows from the order by tag id: confirmed, judged-legacy, judged-manual. The answer
  // named this label, yet its origin does not turn into local.
  EXPECT_EQ(rows_of("A")[2], "judged-manual:manual");
  EXPECT_EQ(text("SELECT description||'|'||created_at FROM local_visual_observations"),
            "again|1750000100");
}

// Three ways for an answer to come to nothing. The first two are ordinary outcomes and give false;
// a bad name is an error.
TEST_F(ResultsTest, ApplyDropsEverythingWhenTheRevisionMovedOrTheAssetWentOrANameIsBad) {
  add_picture({.id = "A"});
  add_tag("t", "t");
  tag("A", "t", "local");
  const ClassificationAnswer answer{
      .description = "x", .label_names = {"new one"}, .label_ids = {}};
  // "t" is judged but not answered in each call, so its row would vanish if only part of the write
  // went through. The other two counts catch a new label or an observation left behind.
  const auto nothing_written = [&] {
    EXPECT_EQ(rows_of("A"), Ids{"t:local"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_visual_observations"), 0);
  };
  // value_or(true) separates the outcomes: an error would read as true and fail, so only a
  // successful false passes.
  EXPECT_EQ(apply("A", answer, {"t"}, {}, revision() - 1).value_or(true), false);
  nothing_written();
  EXPECT_EQ(apply("gone", answer, {"t"}).value_or(true), false);
  nothing_written();
  // "fine" is valid and comes first. The tag count must still be 1 afterwards, so the bad second
  // name has to undo or forestall the making of the first.
  const auto bad = apply(
      "A", {.description = "x", .label_names = {"fine", "two\nlines"}, .label_ids = {}}, {"t"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_app_error(bad.error()), "标签需为 1–40 个字符，不能包含换行");
  nothing_written();
}

// Each case makes one new label and compares its stored provenance as exact text, which fixes the
// key order and the nulls as well as the values.
TEST_F(ResultsTest, NewLabelsRecordWhereTheyCameFrom) {
  // The returned path is kept because the expected preview hash is computed from the bytes of this
  // very file.
  const auto thumb = add_picture({.id = "A", .ext = "jpg"});
  exec("UPDATE assets SET name='海报 1' WHERE id='A'");
  add_picture({.id = "B", .thumb = false});
  exec("UPDATE assets SET thumb_path='/nowhere/B.jpg' WHERE id='B'");  // unreadable file
  // Has no thumbnail path at all, unlike B, whose path leads nowhere. Both must end with a null
  // hash rather than an error.
  add_picture({.id = "C", .thumb = false});

  // The two cases on A have a matching proposal and a readable thumbnail; those on B and C have
  // neither. B still sends a valid reason, and null is expected for it.
  struct Case {
    std::string asset;
    std::string description;
    std::vector<LabelProposal> proposals;
    std::string name;
    std::string expected_provenance;
    std::string expected_description;
  } cases[] = {
      {"A",
       R"({"reason":"它很亮","other":1})",
       {{"bright", "亮的图"}, {"Bright", "no"}},
       "bright",
       R"({"kind":"cloud","asset_id":"A","asset_name":"海报 1","reason":"它很亮",)"
       R"("created_at":1750000000,"preview_hash":")" +
           test::sha256_hex(test::read_file(thumb)) + "\"}",
       "亮的图"},
      // The reason must be a string member of an object.
      {"A",
       R"({"reason":7})",
       {{"dark", "暗"}},
       "dark",
       R"({"kind":"cloud","asset_id":"A","asset_name":"海报 1","reason":null,)"
       R"("created_at":1750000000,"preview_hash":")" +
           test::sha256_hex(test::read_file(thumb)) + "\"}",
       "暗"},
      // A proposal matches the normalized name exactly, not by case.
      {"B",
       R"({"reason":"r"})",
       {{"Wide", "w"}},
       "wide",
       R"({"kind":"local","asset_id":"B","asset_name":"B","reason":null,)"
       R"("created_at":1750000000,"preview_hash":null})",
       ""},
      {"C",
       "plain text",
       {},
       "tall",
       R"({"kind":"local","asset_id":"C","asset_name":"C","reason":null,)"
       R"("created_at":1750000000,"preview_hash":null})",
       ""},
  };
  for (const auto& c : cases) {
    // The name is sent with a leading "#" and looked up below without it, so the stored name is
    // the normalized one.
    const auto applied = apply(
        c.asset, {.description = c.description, .label_names = {"#" + c.name}, .label_ids = {}}, {},
        c.proposals);
    ASSERT_TRUE(applied.value_or(false)) << c.name;
    EXPECT_EQ(text("SELECT classification_provenance FROM tags WHERE name='" + c.name + "'"),
              c.expected_provenance);
    EXPECT_EQ(text("SELECT source||'|'||classification_enabled||'|'||classification_description "
                   "FROM tags WHERE name='" +
                   c.name + "'"),
              "auto|1|" + c.expected_description);
    EXPECT_EQ(rows_of(c.asset).size(), 1u) << c.name;
    // A serves two cases. Without this its second round would find the rows for both bright and
    // dark where one is expected.
    exec("DELETE FROM asset_tags");
  }
  // The listing reads what apply wrote.
  const auto labels = list_classification_labels(db());
  ASSERT_TRUE(labels) << format_app_error(labels.error());
  // bright, dark, wide and tall. Their rows on pictures are gone by now, so labels that are in no
  // use are listed too.
  EXPECT_EQ(labels->size(), 4u);
}

// Three pictures differ in what protects them: A has nothing, V is a replication source, and M
// carries a manual row.
TEST_F(ResultsTest, ClearRemovesLocalResultsOnly) {
  add_picture({.id = "A"});
  add_picture({.id = "V"});
  add_picture({.id = "M"});
  add_tag("t", "t");
  add_tag("L", "legacy one");
  add_tag("AI", "#ai生成");
  tag("A", "t", "local");
  tag("A", "L", "legacy");
  tag("A", "AI", "local");
  tag("V", "t", "local");
  tag("V", "AI", "local");
  // Protects only the AI row of V. Its "t" row is as local as that of A and is cleared.
  replication_source("V");
  tag("M", "t", "local");
  tag("M", "AI", "manual");
  for (const auto* id : {"A", "V", "M"}) observe(id, std::string(kLocalClassifierId));
  // Set after the rows are in place, so that the numbers below are exact whatever the setup did to
  // the revision.
  exec("UPDATE local_classification_state SET revision=7");

  // M is left out as a whole because of its manual row, its local "t" included. With nothing
  // cleared the revision stays at 7.
  const auto only_manual = clear_local_results(db(), {"M"}, 7);
  ASSERT_TRUE(only_manual);
  EXPECT_EQ(only_manual->revision, 7);
  EXPECT_EQ(only_manual->asset_ids, Ids{});
  EXPECT_EQ(revision(), 7);

  const auto cleared = clear_local_results(db(), {"V", "M", "A"}, 7);
  ASSERT_TRUE(cleared) << format_app_error(cleared.error());
  EXPECT_EQ(cleared->revision, 8);
  // The ids come back in the order of the request, V before A, with M dropped. Two pictures were
  // cleared, but the revision rose by one step, from 7 to 8.
  EXPECT_EQ(cleared->asset_ids, (Ids{"V", "A"}));
  EXPECT_EQ(revision(), 8);
  EXPECT_EQ(rows_of("A"), Ids{"L:legacy"});
  EXPECT_EQ(rows_of("V"), Ids{"AI:local"});  // the replication source keeps its tag
  EXPECT_EQ(rows_of("M"), (Ids{"AI:manual", "t:local"}));
  // The observations of V and A went with their rows, which makes both eligible for a new scan. M
  // keeps its own.
  EXPECT_EQ(text("SELECT group_concat(asset_id) FROM local_visual_observations"), "M");

  // The run's revision is stale now: nothing is cleared.
  const auto refused = clear_local_results(db(), {"M"}, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_app_error(refused.error()), "分类已被人工修改，请重新发起扫描");
  EXPECT_EQ(rows_of("M"), (Ids{"AI:manual", "t:local"}));
  EXPECT_EQ(revision(), 8);
}

TEST_F(ResultsTest, FinishJobExamplesAndThumbnailLookup) {
  add_tag("t", "t");
  exec("INSERT INTO local_label_jobs VALUES('t')");
  // A revision that does not match is no error: the call succeeds and leaves the job in place, so
  // only the count tells the two outcomes apart.
  ASSERT_TRUE(finish_label_job(db(), "t", revision() + 1));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs"), 1);  // a user change came between
  ASSERT_TRUE(finish_label_job(db(), "t", revision()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs"), 0);

  // Added out of order on purpose, p3 before p1, so the expected p1, p2 cannot come from the order
  // of insertion.
  for (const auto* id : {"p3", "p1", "p2", "self", "n2", "n1"}) add_picture({.id = id});
  // p0 and n0 sort ahead of the others and would be picked first if a picture without a thumbnail
  // were allowed.
  add_picture({.id = "p0", .thumb = false});
  add_picture({.id = "n0", .thumb = false});
  add_picture({.id = "legacy"});
  for (const auto* id : {"p3", "p1", "p2", "self", "p0"}) tag(id, "t", "manual");
  // "legacy" sorts before "p1" as well, so its absence shows that a legacy row is no positive
  // example.
  tag("legacy", "t", "legacy");
  for (const auto* id : {"n2", "n1", "n0", "self"}) reject(id, "t");
  const auto examples = pick_label_examples(db(), "t", "self");
  ASSERT_TRUE(examples);
  // Two of the three usable positives and one of the two usable negatives, each group by id.
  // "self" is the picture being asked about and is kept out of its own examples.
  EXPECT_EQ(*examples, (std::vector<LabelExample>{{"p1", true}, {"p2", true}, {"n1", false}}));
  exec("DELETE FROM local_tag_rejections");
  EXPECT_EQ(pick_label_examples(db(), "t", "p1").value_or(std::vector<LabelExample>{}),
            (std::vector<LabelExample>{{"p2", true}, {"p3", true}}));

  EXPECT_EQ(read_asset_thumb_path(db(), "p1").value_or(std::nullopt),
            (lib_.paths().thumbnails_dir / "p1.jpg").string());
  // The fallback "failed" keeps an error apart from a missing path: only a successful call without
  // a value compares equal to nullopt.
  EXPECT_EQ(read_asset_thumb_path(db(), "p0").value_or("failed"), std::nullopt);
  EXPECT_EQ(read_asset_thumb_path(db(), "nobody").value_or("failed"), std::nullopt);
}

}  // namespace
}  // namespace qv::core::labels::testing
