// The label store against the sqlite3 shell on the same library file: the listing, the selection
// and the two views give the rows the shell's own statements give, and the file stays sound after
// a flow of saves, answers, clears, examples and deletions.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <sstream>

#include "common/library_checks.h"
#include "core/labels/asset_tags.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/labels/views.h"
#include "labels_fixture.h"
#include "platform/process.h"

namespace qv::core::labels::testing {
namespace {

using Lines = std::vector<std::string>;

// The shell's rows ("a|b|c" per line) of `sql`, with ?1.. set to the given SQL literals.
Lines shell_rows(const std::filesystem::path& db, const Lines& params, const std::string& sql) {
  // Each parameter becomes a dot command that the shell runs before the statement: for params
  // {"1"} it is ".parameter set ?1 1". Text must therefore arrive with its SQL quotes already on.
  platform::ProcessOptions o;
  o.program = "sqlite3";
  for (std::size_t i = 0; i < params.size(); ++i) {
    o.args.push_back("-cmd");
    o.args.push_back(".parameter set ?" + std::to_string(i + 1) + " " + params[i]);
  }
  o.args.push_back(db.string());
  o.args.push_back(sql);
  o.stdout_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o);
  // A failed run is reported with its statement, and the code goes on with empty output, because
  // `r` may hold no result to read from.
  EXPECT_TRUE(r && r->status.success()) << sql;
  Lines out;
  std::istringstream in(r ? r->out : "");
  // getline swallows the final newline, so n printed rows give n entries and no output gives an
  // empty list.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Builds twelve pictures that spread over the cases the selection distinguishes, so both sides
// have something to disagree about.
class SqliteShellTest : public LabelsTest {
 protected:
  SqliteShellTest() {
    // Comes before the pictures so that they enter the queue; otherwise the pending-only
    // comparison would set two empty lists side by side.
    set_local_classification_enabled(db(), true).value();
    // P0, P4 and P8 are JPG, P1, P5 and P9 tiff, the rest webp. The time takes only the values 98
    // to 100, so four pictures share each one and the id has to break the tie as text: P11 comes
    // before P2.
    for (int i = 0; i < 12; ++i) {
      add_picture({.id = "P" + std::to_string(i),
                   .ext = i % 4 == 0   ? "JPG"
                          : i % 4 == 1 ? "tiff"
                                       : "webp",
                   .created_at = 100 - i % 3,
                   .thumb = i != 5,
                   .hidden = i == 7});
    }
    lib_.add_project("Proj");
    // P7 is hidden and a member, so the project view has to leave it out by itself.
    for (const auto* id : {"P1", "P2", "P7", "P8"}) lib_.add_member("Proj", id);
    replication_source("P2");
  }
  std::filesystem::path file() { return lib_.paths().db_path; }
};

// First runs a flow through the store's own functions, then reads the result twice, once through
// the store and once through a separate shell process on the same file.
TEST_F(SqliteShellTest, StoreAndShellAgreeAfterAFlow) {
  const auto poster = save_label(db(), std::nullopt, "Poster", "d", true).value();
  // "poster" has to find the label saved above despite its case. Were it made anew, the listing
  // below would have more than four labels.
  ASSERT_TRUE(set_asset_tags_blocking(db(), "P2", {"#ai生成", "poster"}, "manual"));
  ASSERT_TRUE(set_label_examples(db(), poster, {"P3", "P4"}, false));
  // Read after the edits above, since an answer carrying another revision is dropped. One number
  // serves the four answers, as applying them does not move it, even when the first makes the
  // labels Sky and night.
  auto rev = read_classification_revision(db()).value();
  const std::vector<std::string> judged = {poster};
  const std::vector<LabelProposal> proposals = {{"sky", "the sky"}};
  for (const auto* id : {"P0", "P3", "P6", "P8"}) {
    const ClassificationAnswer answer{.description = R"({"reason":"blue"})",
                                      .label_names = {"Sky", "night"},
                                      .label_ids = {poster}};
    ASSERT_TRUE(apply_classification_result(db(), {.asset_id = id,
                                                   .expected_revision = rev,
                                                   .answer = answer,
                                                   .record_observation = true,
                                                   .judged_label_ids = judged,
                                                   .classifier_id = kCloudClassifierId,
                                                   .proposals = proposals})
                    .value());
  }
  // Clearing moves the revision on, so the new number is taken from the result. With the old one
  // the job call would succeed but leave the job where it is.
  rev = clear_local_results(db(), {"P6", "P2"}, rev).value().revision;
  ASSERT_TRUE(finish_label_job(db(), poster, rev));
  // An id that belongs to no label is accepted and must leave the rest untouched.
  ASSERT_TRUE(delete_labels(db(), {"nothing"}));
  // Gives P8 a second path, so the location query has a row for its external branch as well.
  exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('P8','/outside/p8.jpg')");

  // Listing.
  Lines listed;
  const auto labels = list_classification_labels(db()).value();
  for (const auto& l : labels) {
    // to_string turns a bool into 0 or 1, just as the shell prints it. The fields must keep the
    // column order of the statement below.
    listed.push_back(l.id + "|" + l.name + "|" + l.description + "|" + std::to_string(l.enabled) +
                     "|" + std::to_string(l.count) + "|" + std::to_string(l.has_examples));
  }
  // COUNT(a.asset_id) skips the null of the outer join, so an unused label counts 0 where COUNT(*)
  // would give 1. Order is compared too: most used first, then by name.
  EXPECT_EQ(listed, shell_rows(file(), {},
                               "SELECT t.id,t.name,t.classification_description,"
                               "t.classification_enabled,COUNT(a.asset_id), EXISTS(SELECT 1 FROM "
                               "asset_tags m WHERE m.tag_id=t.id AND m.origin='manual') OR "
                               "EXISTS(SELECT 1 FROM local_tag_rejections r WHERE r.tag_id=t.id) "
                               "FROM tags t LEFT JOIN asset_tags a ON a.tag_id=t.id GROUP BY t.id "
                               "ORDER BY COUNT(a.asset_id) DESC,t.name"));
  // Poster, the AI tag, Sky and night. The fixed number also keeps two empty lists from passing as
  // agreement.
  EXPECT_EQ(listed.size(), 4u);

  // Selection in its three modes, for both classifiers.
  const std::string select =
      "SELECT a.id FROM assets a WHERE a.thumb_path IS NOT NULL AND (?3=0 OR ((SELECT enabled "
      "FROM local_classification_state WHERE id=1)=1 AND EXISTS(SELECT 1 FROM "
      "local_auto_classification_pending p WHERE p.asset_id=a.id) AND NOT EXISTS(SELECT 1 FROM "
      "asset_tags t WHERE t.asset_id=a.id AND t.origin='manual'))) AND lower(COALESCE(a.ext,'')) "
      "IN ('jpg','jpeg','png','webp','gif','bmp') AND (?1=0 OR NOT EXISTS(SELECT 1 FROM "
      "local_visual_observations o WHERE o.asset_id=a.id AND (o.model=?2 OR (?2 IN "
      "('qiv-choice-dimensions/cloud-discovery-v6','qiv-choice-flat-top4-30/cloud-discovery-v7',"
      "'qiv-choice-flat-top3-42/cloud-discovery-v8') AND o.model IN "
      "('qiv-choice-dimensions/cloud-discovery-v5','qiv-choice-dimensions/cloud-discovery-v6',"
      "'qiv-choice-flat-top4-30/cloud-discovery-v7'))))) ORDER BY a.created_at,a.id";
  // Six comparisons in all. Pending-only is tried only together with skipping, the mode in which
  // all the conditions of the statement apply at once.
  for (const auto classifier : {kLocalClassifierId, kCloudClassifierId}) {
    for (const auto& [skip, pending] : std::initializer_list<std::pair<bool, bool>>{
             {false, false}, {true, false}, {true, true}}) {
      // The classifier gets single quotes because a parameter must be a literal; the switches go
      // in as 1 and 0. The trailing values name the combination that failed.
      EXPECT_EQ(
          select_assets_to_classify(db(), skip, classifier, pending).value(),
          shell_rows(file(),
                     {skip ? "1" : "0", "'" + std::string(classifier) + "'", pending ? "1" : "0"},
                     select))
          << classifier << skip << pending;
    }
  }

  // The project view's count query and the global view's location query.
  Lines project;
  const auto project_labels = project_classification_labels(db(), "Proj").value();
  for (const auto& l : project_labels) {
    // The view lists unused labels with 0, while a GROUP BY over the rows has no group for them,
    // so they are dropped before comparing.
    if (l.count > 0) project.push_back(l.id + "|" + std::to_string(l.count));
  }
  // The view follows the order of the listing and the shell orders by tag id, so one side has to
  // be sorted again.
  std::sort(project.begin(), project.end());
  EXPECT_EQ(project, shell_rows(file(), {"'[\"P1\",\"P2\",\"P8\"]'"},
                                "SELECT tag_id,COUNT(*) FROM asset_tags WHERE asset_id IN (SELECT "
                                "value FROM json_each(?1)) GROUP BY tag_id ORDER BY tag_id"));
  const std::string p0 = text("SELECT store_path FROM assets WHERE id='P0'");
  const std::string p8 = text("SELECT store_path FROM assets WHERE id='P8'");
  Lines located;
  // P8 is asked for by both of its paths and must come back once for each. "/nowhere" matches
  // nothing and gives no picture.
  const auto view = global_classification_view(db(), {p0, "/outside/p8.jpg", p8, "/nowhere"});
  ASSERT_TRUE(view);
  for (const auto& p : view->pictures) {
    // The shell's outer join prints an untagged picture once with an empty last column, which is
    // what the trailing "|" stands for.
    if (p.tags.empty()) located.push_back(p.id + "|" + p.path + "|");
    for (const auto& t : p.tags) located.push_back(p.id + "|" + p.path + "|" + t);
  }
  EXPECT_EQ(
      located,
      shell_rows(file(), {"'[\"" + p0 + "\",\"/outside/p8.jpg\",\"" + p8 + "\",\"/nowhere\"]'"},
                 "WITH requested AS (SELECT DISTINCT value FROM json_each(?1)), located AS "
                 "(SELECT a.id,p.value AS path FROM requested p JOIN assets a ON "
                 "a.store_path=p.value UNION SELECT a.id,p.value FROM requested p JOIN "
                 "external_asset_paths e ON e.path=p.value JOIN assets a ON "
                 "a.id=e.asset_id) SELECT a.id,a.path,t.tag_id FROM located a LEFT JOIN "
                 "asset_tags t ON t.asset_id=a.id ORDER BY a.id,a.path"));
  // Keeps the comparison from passing on two lists that are both nearly empty.
  EXPECT_GE(located.size(), 4u);

  // integrity_check prints the one line "ok" for a sound file; foreign_key_check prints a row for
  // each broken reference, so nothing is expected from it.
  EXPECT_EQ(test::run_sqlite(file(), "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(test::run_sqlite(file(), "PRAGMA foreign_key_check;"), "");
}

}  // namespace
}  // namespace qv::core::labels::testing
