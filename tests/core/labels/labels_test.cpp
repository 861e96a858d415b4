/*
 * Checks the label rules, first the name and provenance formats as plain functions, then listing,
 * saving, deleting, marking examples and the classification switch on a real library. The database
 * tests seed rows through the fixture, call one function and mostly read the tables back with SQL,
 * so a write is not judged by the code that made it. Many tests go through a table of cases in
 * order on one database, where a row can depend on the rows before it. The revision counter links
 * them: a user's change moves it once per call, while refusals and a classification run's own
 * writes leave it alone.
 */
#include "core/labels/labels.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <vector>

#include "core/labels/asset_tags.h"
#include "core/labels/results.h"
#include "labels_fixture.h"

namespace qv::core::labels::testing {
namespace {

const std::string kNameError = "标签需为 1–40 个字符，不能包含换行";

// Appends whole pieces, so 40 copies of a three-byte character are 40 characters but 120 bytes.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The refusal text of a failed call, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
  // Only success or failure is kept and the value is dropped, so calls with different result types
  // can share one table of expected strings.
  return r ? "ok" : format_app_error(r.error());
}

// Outer white space and leading signs go first, and the rest is then judged. That is why a
// trailing tab is accepted and an inner one refused, and why a sign, 40 letters and a space, 42
// characters in all, still fit the limit of 40. A name with nothing left, such as "##", is refused
// like an overlong one.
TEST(LabelNameRule, NormalizesOrRefuses) {
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"  ##Poster ", "Poster"},
      {"\u3000#海报\u3000", "海报"},  // ideographic space is white space
      {"\u00a0\u2003# # x\t", "x"},   // '#' behind white space behind '#' goes too
      {"a #b", "a #b"},               // only leading signs
      {"a\u00a0b", "a\u00a0b"},       // U+00A0 inside is neither trimmed nor control
      {"##", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
      {repeat("字", 40), repeat("字", 40)},  // scalar values, not bytes
      {"#" + repeat("x", 40) + " ", repeat("x", 40)},
      {repeat("x", 41), std::nullopt},
      {repeat("😀", 40), repeat("😀", 40)},  // four bytes, one scalar
      {"two\nlines", std::nullopt},
      {"tab\there", std::nullopt},
      {"del\x7f", std::nullopt},
      {"c1\u0080", std::nullopt},
      {"c1\u009f", std::nullopt},
      {"after c1\u00a0x", "after c1\u00a0x"},  // U+00A0 is the first code point past C1
  };
  for (const auto& c : cases) {
    auto r = normalize_label_name(c.input);
    if (!c.stored) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), AppError::other(kNameError)) << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.input;
    EXPECT_EQ(*r, *c.stored) << c.input;
    // A stored name reads back as itself.
    EXPECT_EQ(normalize_label_name(*r).value_or("refused"), *r) << c.input;
  }
}

TEST(LabelProvenanceJson, WritesSixKeysInOrderAndReadsBothForms) {
  const LabelProvenance full{.kind = "cloud",
                             .asset_id = "A",
                             .asset_name = "海报",
                             .reason = "why",
                             .created_at = 1700000000,
                             .preview_hash = "ab"};
  // The text is compared as a whole, so key order and spacing count. Fields that are not set are
  // written as null and not left out, as the second provenance shows.
  EXPECT_EQ(write_label_provenance(full),
            R"({"kind":"cloud","asset_id":"A","asset_name":"海报","reason":"why",)"
            R"("created_at":1700000000,"preview_hash":"ab"})");
  const LabelProvenance bare{.kind = "local", .created_at = -5};
  EXPECT_EQ(write_label_provenance(bare),
            R"({"kind":"local","asset_id":null,"asset_name":null,"reason":null,)"
            R"("created_at":-5,"preview_hash":null})");

  // The object form takes its keys in any order, skips unknown ones and reads a missing optional
  // field as null, but kind and created_at are required. The array form goes by position and needs
  // exactly six elements, nulls included. The time must be written as an integer, so 1e3 is
  // refused although its value is whole.
  struct Case {
    std::string text;
    std::optional<LabelProvenance> read;  // none: refused
  } cases[] = {
      {write_label_provenance(full), full},
      {R"({"preview_hash":"ab","created_at":1700000000,"reason":"why","asset_name":"海报",)"
       R"("asset_id":"A","kind":"cloud","extra":[1,{"x":2}]})",
       full},
      {R"(["cloud","A","海报","why",1700000000,"ab"])", full},
      {R"({"kind":"local","created_at":-5})", bare},
      {R"(["local",null,null,null,-5,null])", bare},
      {R"({"kind":"any text","created_at":0,"reason":null})",
       LabelProvenance{.kind = "any text", .created_at = 0}},
      {R"({"kind":"local","created_at":1,"kind":"cloud"})", std::nullopt},  // repeated key
      {R"({"kind":"local","created_at":1.5})", std::nullopt},
      {R"({"kind":"local","created_at":"1"})", std::nullopt},
      {R"({"kind":"local","created_at":1e3})", std::nullopt},
      {R"({"created_at":1})", std::nullopt},
      {R"({"kind":"local"})", std::nullopt},
      {R"({"kind":7,"created_at":1})", std::nullopt},
      {R"(["local",null,null,null,1])", std::nullopt},            // five elements
      {R"(["local",null,null,null,1,null,null])", std::nullopt},  // seven elements
      {R"("local")", std::nullopt},
      {R"({"kind":"local","created_at":1} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_label_provenance(c.text);
    if (c.read) {
      // A failed parse stops the test here, before the result is dereferenced.
      ASSERT_TRUE(r) << c.text << ": " << format_app_error(r.error());
      EXPECT_EQ(*r, *c.read) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
}

TEST_F(LabelsTest, ListingCountsEveryOriginAndOrdersByUseThenName) {
  add_picture({.id = "A"});
  add_picture({.id = "B"});
  add_picture({.id = "C", .hidden = true});
  add_tag("t1", "beta");
  add_tag("t2", "Alpha", "auto", false);
  add_tag("t3", "alpha");
  add_tag("t4", "unused");
  add_tag("t5", "rejected only");
  tag("A", "t1", "local");
  tag("B", "t1", "legacy");
  tag("C", "t1", "manual");
  tag("A", "t2", "local");
  tag("B", "t3", "manual");
  reject("A", "t5");
  // The provenance is stored in its array form, so the listing is also shown to read that form
  // from the database.
  exec(
      "UPDATE tags SET classification_dimension='style', classification_description='d', "
      "classification_provenance='[\"local\",\"A\",null,null,3,null]' WHERE id='t2'");

  const auto labels = list_classification_labels(db());
  ASSERT_TRUE(labels) << format_app_error(labels.error());
  // "beta" counts 3: one local, one legacy and one manual assignment, the last on a hidden
  // picture. The sixth field is true for a manual assignment or a rejection, so "Alpha" with only
  // a local one has false, and "rejected only" has true with a count of 0. Equal counts go by name
  // in byte order, which puts "Alpha" before "alpha".
  const std::vector<Label> expected = {
      {"t1", "beta", "", true, 3, true, std::nullopt, std::nullopt},
      {"t2", "Alpha", "d", false, 1, false, "style",
       LabelProvenance{.kind = "local", .asset_id = "A", .created_at = 3}},
      {"t3", "alpha", "", true, 1, true, std::nullopt, std::nullopt},
      {"t5", "rejected only", "", true, 0, true, std::nullopt, std::nullopt},
      {"t4", "unused", "", true, 0, false, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(*labels, expected);

  // One unreadable provenance fails the whole listing as a database error.
  exec(
      "UPDATE tags SET classification_provenance='{\"kind\":\"x\",\"created_at\":\"1\"}' "
      "WHERE id='t4'");
  // The bad row belongs to a label with no assignments at the end of the order, and it still costs
  // the caller every other label.
  const auto broken = list_classification_labels(db());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AppError::Kind::Db);
  EXPECT_TRUE(format_app_error(broken.error()).starts_with("db: ")) << outcome(broken);
}

// The listing against the statement it replaced, which looked up each label's manual assignments
// and rejections on their own: ties on the count (broken by name in byte order), labels with
// nothing, with only rejections, with manual assignments and rejections on the same label, on
// hidden pictures, and an assignment whose label row is gone.
TEST_F(LabelsTest, ListingGivesTheRowsOfThePerLabelStatement) {
  for (int i = 0; i < 8; ++i) {
    // Picture 6 is the hidden one. No thumbnails are written, since the listing is compared on its
    // rows alone.
    add_picture({.id = "P" + std::to_string(i), .thumb = false, .hidden = i == 6});
  }
  const struct {
    const char* id;
    const char* name;
    std::vector<std::pair<int, const char*>> tags;  // picture, origin
    std::vector<int> rejected;
  } labels[] = {
      {"b", "b", {{0, "local"}, {1, "legacy"}, {2, "local"}}, {}},
      {"B", "B", {{3, "local"}, {4, "local"}, {5, "legacy"}}, {}},
      {"a", "a", {{0, "manual"}, {1, "local"}, {2, "local"}}, {}},
      {"han", "海报", {{3, "legacy"}, {6, "local"}, {7, "local"}}, {4, 5}},
      {"two-manual", "two manual", {{0, "manual"}, {6, "manual"}}, {0, 1}},
      {"one", "one", {{7, "local"}}, {}},
      {"one-rejected", "One", {{5, "legacy"}}, {2}},
      {"empty", "empty", {}, {}},
      {"Empty", "Empty", {}, {}},
      {"rejected-only", "rejected only", {}, {3, 6}},
      {"hidden-only", "hidden only", {{6, "local"}}, {}},
  };
  // The label row has to exist before its assignments and rejections, which refer to it.
  for (const auto& l : labels) {
    add_tag(l.id, l.name);
    for (const auto& [picture, origin] : l.tags) tag("P" + std::to_string(picture), l.id, origin);
    for (int picture : l.rejected) reject("P" + std::to_string(picture), l.id);
  }
  // Gives one label a value other than the default in each remaining column, so a swapped or
  // dropped column would show in the comparison.
  exec(
      "UPDATE tags SET classification_enabled=0,classification_description='d',"
      "classification_dimension='style',classification_provenance="
      "'[\"local\",\"P0\",null,null,3,null]' WHERE id='one'");
  exec(
      "PRAGMA foreign_keys=OFF; INSERT INTO asset_tags(asset_id,tag_id,origin) "
      "VALUES('P1','gone','manual'); PRAGMA foreign_keys=ON");

  using Row = std::tuple<std::string, std::string, std::string, bool, std::int64_t, bool,
                         std::optional<std::string>, std::optional<LabelProvenance>>;
  // The left join keeps labels without assignments, and counting a.asset_id gives them 0 where
  // COUNT(*) would give 1. The two EXISTS look for manual assignments and rejections separately,
  // so having both on one label cannot inflate its count.
  const auto expected =
      lib_.db()
          .lock()
          .query_all(
              "SELECT t.id,t.name,t.classification_description,t.classification_enabled,"
              "COUNT(a.asset_id),EXISTS(SELECT 1 FROM asset_tags m WHERE m.tag_id=t.id AND "
              "m.origin='manual') OR EXISTS(SELECT 1 FROM local_tag_rejections r WHERE "
              "r.tag_id=t.id),t.classification_dimension,t.classification_provenance FROM tags t "
              "LEFT JOIN asset_tags a ON a.tag_id=t.id GROUP BY t.id ORDER BY COUNT(a.asset_id) "
              "DESC,t.name",
              [](const db::Statement& st) {
                const auto provenance = st.get_opt_text(7);
                return Row(st.get_text(0), st.get_text(1), st.get_text(2), st.get_i64(3) != 0,
                           st.get_i64(4), st.get_i64(5) != 0, st.get_opt_text(6),
                           provenance ? std::optional(parse_label_provenance(*provenance).value())
                                      : std::nullopt);
              })
          .value();
  const auto listed = list_classification_labels(db());
  ASSERT_TRUE(listed) << outcome(listed);
  std::vector<Row> got;
  // Copied field by field into the same tuple as the reference rows, so one comparison covers both
  // values and order.
  for (const auto& l : *listed) {
    got.emplace_back(l.id, l.name, l.description, l.enabled, l.count, l.has_examples, l.dimension,
                     l.provenance);
  }
  EXPECT_EQ(got, expected);
  // Eleven labels must give eleven rows, so the assignment to "gone" adds none. The check also
  // guards the indexing below.
  ASSERT_EQ(got.size(), std::size(labels));
  // The fixture holds what it is meant to: ties, and both flags on zero-count labels.
  EXPECT_EQ(std::get<0>(got[0]), "B");
  // Four labels tie at 3, and "B" leads them because capitals sort before small letters in byte
  // order. The three labels at 0 end with "rejected only", after "Empty" and "empty".
  EXPECT_EQ(std::get<0>(got.back()), "rejected-only");
  EXPECT_TRUE(std::get<5>(got.back()));
}

TEST_F(LabelsTest, SaveCreatesAndUpdatesByTheNameRules) {
  // No id means a new label. The name loses its signs and outer spaces, the description is
  // trimmed, and the source becomes "manual".
  const auto id = save_label(db(), std::nullopt, "  ##Poster ", " a poster \n", true);
  ASSERT_TRUE(id) << outcome(id);
  EXPECT_EQ(id->size(), 26u);
  EXPECT_EQ(text("SELECT name||'|'||classification_description||'|'||source||'|'||"
                 "classification_enabled FROM tags WHERE id='" +
                 *id + "'"),
            "Poster|a poster|manual|1");
  // Creating an enabled label queues exactly one job for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs WHERE tag_id='" + *id + "'"), 1);
  // Set by hand as a marker: the cases below show which saves keep the dimension and which clear
  // it.
  exec("UPDATE tags SET classification_dimension='subject' WHERE id='" + *id + "'");
  const auto dimension = [&] {
    return text("SELECT COALESCE(classification_dimension,'null') FROM tags WHERE id='" + *id +
                "'");
  };

  add_tag("other", "Éclair");
  // The last field is the dimension of the first label after every row, also when the row concerns
  // another label. A taken name is reported before a missing id, so "gone" gets a different text
  // for "poster" than for "free name". The description is measured before trimming: 600 characters
  // and a space are refused.
  struct Case {
    std::optional<std::string> id;
    std::string name;
    std::string description;
    bool enabled;
    std::string outcome;
    std::string dimension_after;
  } cases[] = {
      // Only the switch changes: the dimension stays, and the job is not queued twice.
      {*id, "Poster", "a poster", false, "ok", "subject"},
      {*id, "Poster", "a poster", true, "ok", "subject"},
      {std::nullopt, "poster", "", true, "同名标签已存在，请编辑已有标签", "subject"},
      {"other", "POSTER", "", true, "同名标签已存在，请编辑已有标签", "subject"},
      {"gone", "free name", "", true, "标签已不存在", "subject"},
      {"gone", "poster", "", true, "同名标签已存在，请编辑已有标签", "subject"},
      {*id, "#", "", true, kNameError, "subject"},
      {*id, "Poster", repeat("字", 601), true, "分类说明最多 600 字", "subject"},
      {*id, "Poster", repeat("字", 600) + " ", true, "分类说明最多 600 字", "subject"},
      // Case folding is ASCII only: "éclair" is free beside "Éclair".
      {std::nullopt, "éclair", "", false, "ok", "subject"},
      // Its own name in another case renames it and clears the dimension.
      {*id, "poster", "a poster", true, "ok", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(save_label(db(), c.id, c.name, c.description, c.enabled)), c.outcome)
        << c.name;
    EXPECT_EQ(dimension(), c.dimension_after) << c.name;
  }
  // Several saves of the first label as enabled still leave a single job row for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs"), 1);  // disabled "éclair" not queued
  EXPECT_EQ(text("SELECT name FROM tags WHERE id='" + *id + "'"), "poster");

  exec("UPDATE tags SET classification_dimension='mood' WHERE id='" + *id + "'");
  // Exactly 600 characters pass. SQLite's length() counts characters in text, so the stored value
  // reads as 600 and not as 1800 bytes.
  ASSERT_TRUE(save_label(db(), *id, "poster", repeat("字", 600), true));
  EXPECT_EQ(dimension(), "null");  // description changed
  EXPECT_EQ(count("SELECT length(classification_description) FROM tags WHERE id='" + *id + "'"),
            600);
}

TEST_F(LabelsTest, ProtectedReplicationTagKeepsItsNameAndCannotBeDeleted) {
  add_picture({.id = "V"});
  add_tag("AI", "#ai生成");
  add_tag("P", "plain");
  tag("V", "AI", "manual");
  replication_source("V");
  exec("UPDATE tags SET classification_dimension='type' WHERE id='AI'");

  const auto before = revision();
  // This is the name that the usual stripping of the leading sign would give, so it counts as a
  // rename here. A change of letter case alone is refused in the same way.
  EXPECT_EQ(outcome(save_label(db(), std::string("AI"), "ai生成", "", true)),
            "视频复刻的 #ai生成 标签不能改名");
  EXPECT_EQ(outcome(save_label(db(), std::string("AI"), "#AI生成", "", true)),
            "视频复刻的 #ai生成 标签不能改名");
  // "P" could be deleted on its own and comes first in the list, but one protected label refuses
  // the whole call.
  EXPECT_EQ(outcome(delete_labels(db(), {"P", "AI"})), "视频复刻的 #ai生成 标签不能删除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags WHERE id IN ('P','AI')"), 2);  // P stays too
  EXPECT_EQ(revision(), before);

  // The stored name sent back (trimmed) keeps it; the description and the switch may change.
  ASSERT_EQ(outcome(save_label(db(), std::string("AI"), " #ai生成\u3000", "made by AI", false)),
            "ok");
  // The sign survives because the sent name, once trimmed, equals the stored one. The dimension is
  // cleared since the description changed.
  EXPECT_EQ(text("SELECT name||'|'||classification_description||'|'||classification_enabled||'|'"
                 "||COALESCE(classification_dimension,'null') FROM tags WHERE id='AI'"),
            "#ai生成|made by AI|0|null");
  EXPECT_EQ(revision(), before + 1);

  // Without the replication analysis the tag is an ordinary label.
  exec("DELETE FROM analyses");
  // The rename refused above now goes through, sign stripped, with only the analysis gone: the
  // label's name alone does not protect it.
  EXPECT_EQ(outcome(save_label(db(), std::string("AI"), "ai生成", "", true)), "ok");
  EXPECT_EQ(outcome(delete_labels(db(), {"AI"})), "ok");
}

TEST_F(LabelsTest, DeleteTakesAssignmentsRejectionsAndJobsAlong) {
  add_picture({.id = "A"});
  add_tag("t1", "one");
  add_tag("t2", "two");
  tag("A", "t1", "manual");
  reject("A", "t2");
  // add_tag writes just the label row, so the jobs to be deleted are inserted by hand.
  exec("INSERT INTO local_label_jobs VALUES('t1'),('t2')");
  // An unknown id between two real ones is passed over and does not stop the deletion.
  ASSERT_TRUE(delete_labels(db(), {"t1", "unknown", "t2"}));
  // Counts cannot be negative, so a sum of 0 means that all four tables are empty.
  EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM tags)+(SELECT COUNT(*) FROM asset_tags)+"
                  "(SELECT COUNT(*) FROM local_tag_rejections)+"
                  "(SELECT COUNT(*) FROM local_label_jobs)"),
            0);
}

// Every writer that a running classification could be overtaken by moves the revision, exactly
// once; the run's own writes and the switch never do.
TEST_F(LabelsTest, RevisionMovesExactlyWhereTheUserChangedSomething) {
  add_picture({.id = "A"});
  add_picture({.id = "M"});
  add_tag("t1", "one");
  add_tag("t2", "two");
  add_tag("t3", "three");
  add_tag("d1", "to delete 1");
  add_tag("d2", "to delete 2");
  tag("M", "t1", "manual");
  tag("A", "t2", "local");
  const std::vector<std::string> no_ids;
  const ClassificationAnswer answer{
      .description = "seen", .label_names = {"brand new"}, .label_ids = {"t2"}};

  // The rows run in order and change the same labels, so moving one can alter what a later one
  // finds. Each call sits in a lambda, so revision() is read when its row runs and not when the
  // table is built.
  struct Case {
    std::string what;
    std::function<bool()> run;
    int delta;
  } cases[] = {
      {"save", [&] { return bool(save_label(db(), std::nullopt, "fresh", "", true)); }, 1},
      {"save as disabled", [&] { return bool(save_label(db(), "t3", "three", "", false)); }, 1},
      {"delete nothing", [&] { return bool(delete_labels(db(), {})); }, 0},
      {"delete unknown ids",
       [&] {
         return bool(delete_labels(db(), {"x", "y"}));
       },
       0},
      {"delete two in one call",
       [&] {
         // Two labels are removed and the counter still moves by 1, once for the call and not once
         // per label.
         return bool(delete_labels(db(), {"d1", "x", "d2"}));
       },
       1},
      {"set tags (nothing changes)",
       [&] { return bool(set_asset_tags_blocking(db(), "M", {"one"}, "manual")); }, 1},
      {"set tags to none", [&] { return bool(set_asset_tags_blocking(db(), "A", {}, "auto")); }, 1},
      {"examples", [&] { return bool(set_label_examples(db(), "t1", {"A"}, true)); }, 1},
      {"negative examples", [&] { return bool(set_label_examples(db(), "t2", {"A"}, false)); }, 1},
      {"clear only manual assets",
       [&] {
         // By now neither picture has a local result: the earlier rows emptied "A" and then gave
         // it a manual assignment and a rejection. Nothing is cleared, so the counter stays.
         return bool(clear_local_results(db(), {"M", "A"}, revision()));
       },
       0},
      {"apply (creating a label)",
       [&] {
         // The call must succeed and also return true, so a failure or a result that was not
         // applied both fail this row.
         return apply_classification_result(db(), {.asset_id = "A",
                                                   .expected_revision = revision(),
                                                   .answer = answer,
                                                   .record_observation = true,
                                                   .judged_label_ids = no_ids,
                                                   .classifier_id = kLocalClassifierId,
                                                   .proposals = {}})
             .value_or(false);
       },
       0},
      {"finish a job", [&] { return bool(finish_label_job(db(), "t1", revision())); }, 0},
      {"switch on", [&] { return bool(set_local_classification_enabled(db(), true)); }, 0},
      {"switch off", [&] { return bool(set_local_classification_enabled(db(), false)); }, 0},
  };
  for (const auto& c : cases) {
    const auto before = revision();
    EXPECT_TRUE(c.run()) << c.what;
    EXPECT_EQ(revision() - before, c.delta) << c.what;
  }

  // Clearing one asset with only local results moves it once.
  exec("DELETE FROM asset_tags WHERE asset_id='A' AND origin='manual'");
  // With its manual assignment removed, "A" holds only what the applied answer left, so this time
  // there is something to clear.
  const auto before = revision();
  const auto cleared = clear_local_results(db(), {"A"}, before);
  ASSERT_TRUE(cleared) << outcome(cleared);
  // The returned revision equals the stored one, so a caller can go on with it without reading it
  // again.
  EXPECT_EQ(cleared->revision, before + 1);
  EXPECT_EQ(revision(), before + 1);

  // Failed calls leave it alone.
  const auto after = revision();
  // "one" is already the name of "t1", so this save is refused as a duplicate.
  EXPECT_FALSE(save_label(db(), std::nullopt, "one", "", true));
  EXPECT_FALSE(set_label_examples(db(), "unknown label", {"A"}, true));
  EXPECT_FALSE(set_asset_tags_blocking(db(), "unknown asset", {"x"}, "manual"));
  EXPECT_EQ(revision(), after);
}

TEST_F(LabelsTest, ExamplesBecomeTheUsersAssignmentsOrRejections) {
  for (const auto* id : {"A", "B", "C", "V"}) add_picture({.id = id});
  add_tag("t", "t");
  add_tag("AI", "#ai生成");
  tag("A", "t", "local");
  tag("B", "t", "legacy");
  reject("C", "t");
  tag("V", "AI", "manual");
  replication_source("V");
  // Gives a label's assignments and rejections as one sorted string such as "A:rejected,B:manual".
  // group_concat over no rows is NULL, which COALESCE turns into an empty string.
  const auto rows = [&](const std::string& tag_id) {
    return text(
        "SELECT COALESCE(group_concat(x),'') FROM (SELECT asset_id||':'||origin AS x FROM "
        "asset_tags WHERE tag_id='" +
        tag_id +
        "' UNION ALL SELECT asset_id||':rejected' "
        "FROM local_tag_rejections WHERE tag_id='" +
        tag_id + "' ORDER BY x)");
  };

  // A positive example overrides what was there: the local and legacy assignments become manual,
  // and the rejection of "C" is removed.
  ASSERT_EQ(outcome(set_label_examples(db(), "t", {"A", "B", "C"}, true)), "ok");
  EXPECT_EQ(rows("t"), "A:manual,B:manual,C:manual");
  // The repeated id does no harm. The manual assignment of "A" is replaced by a rejection, so the
  // picture does not hold both.
  ASSERT_EQ(outcome(set_label_examples(db(), "t", {"A", "A"}, false)), "ok");
  EXPECT_EQ(rows("t"), "A:rejected,B:manual,C:manual");
  // Two calls on the same label leave one job between them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_label_jobs"), 1);

  // A refusal or a failure part-way leaves nothing of the call.
  EXPECT_EQ(outcome(set_label_examples(db(), "AI", {"C", "V"}, false)),
            "视频复刻素材的 #ai生成 标签不能取消");
  // "C" is valid and comes first, yet it keeps its manual assignment when the second id breaks the
  // foreign key: the call takes effect as a whole or not at all.
  EXPECT_EQ(outcome(set_label_examples(db(), "t", {"C", "no such asset"}, false)),
            "db: FOREIGN KEY constraint failed");
  EXPECT_TRUE(outcome(set_label_examples(db(), "no such label", {"C"}, true)).starts_with("db: "));
  EXPECT_EQ(rows("t"), "A:rejected,B:manual,C:manual");
  EXPECT_EQ(rows("AI"), "V:manual");
  ASSERT_EQ(outcome(set_label_examples(db(), "AI", {"V"}, true)), "ok");  // positive is fine

  std::vector<std::string> many;
  // One more than a call accepts; dropping the last id further down gives exactly the limit of
  // 100.
  for (int i = 0; i < 101; ++i) {
    many.push_back("M" + std::to_string(i));
    add_picture({.id = many.back(), .thumb = false});
  }
  exec("DELETE FROM local_label_jobs");
  const auto before = revision();
  // Both sides of the range are refused with the same text, an empty list and one of 101.
  for (const auto& ids : {std::vector<std::string>{}, many}) {
    EXPECT_EQ(outcome(set_label_examples(db(), "t", ids, true)), "请选择 1–100 张示例素材");
  }
  EXPECT_EQ(revision(), before);
  many.pop_back();
  ASSERT_EQ(outcome(set_label_examples(db(), "t", many, true)), "ok");
  // The 100 new examples join "B" and "C", which are still manual; "A" is a rejection and does not
  // count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='t' AND origin='manual'"), 102);
  EXPECT_EQ(text("SELECT group_concat(tag_id) FROM local_label_jobs"), "t");
  // One step for 100 pictures, since the counter follows calls and not rows.
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(LabelsTest, StateRowReadsAndTheSwitchEmptiesTheQueue) {
  // Turned on before the pictures are added, so that they enter the pending queue, one row each.
  ASSERT_TRUE(set_local_classification_enabled(db(), true));
  EXPECT_EQ(read_local_classification_enabled(db()).value_or(false), true);
  add_picture({.id = "A"});
  add_picture({.id = "B"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_auto_classification_pending"), 2);
  ASSERT_TRUE(set_local_classification_enabled(db(), false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_auto_classification_pending"), 0);
  // Switching on and off and adding pictures have not moved the revision. The fallback of -1 keeps
  // a failed read from passing as 0.
  EXPECT_EQ(read_classification_revision(db()).value_or(-1), 0);

  exec("DELETE FROM local_classification_state");
  // Without the state row both reads fail with a database error; they do not fall back to "off" or
  // to revision 0.
  for (const auto& r : {outcome(read_classification_revision(db())),
                        outcome(read_local_classification_enabled(db()))}) {
    EXPECT_TRUE(r.starts_with("db: ")) << r;
  }
}

}  // namespace
}  // namespace qv::core::labels::testing
