/*
 * Checks the snapshot that joins a project's canvas, threads, nodes, groups, group items, edges
 * and view into one reply. There are two routes to the same JSON: reading records and serialising
 * them, or writing the text straight from the database. Each test inspects the record route in
 * detail and then uses a shared helper to require that the direct route gives equal text or an
 * equal error. A change to the fields or the order in one route therefore has to be made in the
 * other too.
 */
#include "core/canvas/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

// The reply written row by row must be the records' text exactly, or the same error.
void expect_written_as_read(db::Database& db, const std::string& project_id) {
  auto read = read_project_canvas_snapshot(db, project_id);
  auto written = write_project_canvas_snapshot(db, project_id);
  // Both routes must succeed or fail together before either value is used. A failed ASSERT leaves
  // this helper only, and the calling test goes on.
  ASSERT_EQ(bool(read), bool(written)) << project_id;
  if (read) {
    EXPECT_EQ(*written, serialize_project_canvas_snapshot(*read));
  } else {
    EXPECT_EQ(format_app_error(written.error()), format_app_error(read.error()));
  }
}

TEST(CanvasSnapshot, EmptyCanvasAndMissingCanvasRow) {
  test::TestLibrary c;
  c.add_project("p1");
  c.add_project({.id = "bare", .with_canvas = false});
  auto s = read_project_canvas_snapshot(c.db(), "p1");
  ASSERT_TRUE(s) << format_app_error(s.error());
  // Empty lists are written as [] and an absent view as null. The list of missing assets is
  // different: with nothing missing, its key does not appear.
  EXPECT_EQ(serialize_project_canvas_snapshot(*s),
            R"({"canvas":{"projectId":"p1","draftJson":"{\"schema_version\":1}","createdAt":100,)"
            R"("updatedAt":100},"threads":[],"nodes":[],"groups":[],"groupItems":[],"edges":[],)"
            R"("view":null})");
  // One id belongs to a project without a canvas row, the other is empty. Both end in the same not
  // found message, with the id as given.
  for (const char* id : {"bare", ""}) {
    auto missing = read_project_canvas_snapshot(c.db(), id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(format_app_error(missing.error()), std::string("not found: project canvas ") + id);
    expect_written_as_read(c.db(), id);
  }
  expect_written_as_read(c.db(), "p1");
}

TEST(CanvasSnapshot, OrdersAndContents) {
  test::TestLibrary c;
  c.add_project("p1");
  c.add_project("p2");
  c.add_thread("p1", "tb");
  c.add_thread("p1", "ta");
  // The rows are chosen so that sorting by id alone would give a wrong order. Thread ta gets the
  // later creation time, node n0 has the lowest z_index but the latest time, and n2 and n3 tie on
  // both. Node q1 belongs to p2 and must not appear in the snapshot of p1.
  c.exec(
      "UPDATE creative_threads SET archived_at=7,created_at=200 WHERE id='ta';"
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,role,payload_json,x,y,width,height,"
      "z_index,hidden_at,created_at,updated_at) VALUES "
      "('n3','p1','tb','prompt',NULL,'{\"schema_version\":1,\"text\":\"t\"}',0,0,1,1,0,NULL,5,5),"
      "('n2','p1','tb','prompt',NULL,'{\"schema_version\":1,\"text\":\"t\"}',0,0,1,1,0,NULL,5,5),"
      "('n1','p1','tb','prompt',NULL,'{\"schema_version\":1,\"text\":\"t\"}',0,0,1,1,0,9,6,6),"
      "('n0','p1','tb','prompt',NULL,'{\"schema_version\":1,\"text\":\"t\"}',0,0,1,1,-1,NULL,9,9),"
      "('q1','p2',NULL,'note',NULL,'{\"schema_version\":1,\"text\":\"\"}',0,0,1,1,0,NULL,1,1);"
      "INSERT INTO canvas_groups "
      "(id,project_id,name,x,y,width,height,z_index,created_at,updated_at)"
      " VALUES ('gz','p1','first',0,0,1,1,0,1,1),('ga','p1','second',0,0,1,1,5,1,1);"
      "INSERT INTO canvas_group_items VALUES "
      "('p1','gz','n3',0),('p1','ga','n2',1),('p1','ga','n0',0);"
      "INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,view_mode,timeline_scope,updated_at)"
      " VALUES ('p1',0,0,1,'timeline','all',3);");
  // Edges with equal created_at come in ordinal order.
  c.exec(
      "DROP TRIGGER IF EXISTS canvas_edges_validate_insert;"
      "INSERT INTO canvas_edges VALUES ('eb','p1','tb','n0','n1','input',1,4),"
      "('ea','p1','tb','n2','n1','input',0,4);");
  auto s = read_project_canvas_snapshot(c.db(), "p1");
  ASSERT_TRUE(s) << format_app_error(s.error());
  // Takes a pointer to a member, so one helper can list the ids of different record types. Each id
  // is followed by a space, hence the trailing space in the expected strings.
  auto ids = [](const auto& list, auto field) {
    std::string out;
    for (const auto& x : list) out += x.*field + std::string(" ");
    return out;
  };
  EXPECT_EQ(ids(s->threads, &CreativeThread::id), "tb ta ");
  // Archived threads and hidden nodes stay in the snapshot, marked by their times; they are not
  // filtered out.
  EXPECT_EQ(s->threads[1].archived_at, 7);
  // n0 leads with z_index -1. The others share 0, so creation time decides and puts n1 (6) after
  // n2 and n3 (5), which then follow their ids.
  EXPECT_EQ(ids(s->nodes, &CanvasNode::id), "n0 n2 n3 n1 ");
  EXPECT_EQ(s->nodes[3].hidden_at, 9);
  EXPECT_EQ(ids(s->groups, &CanvasGroup::id), "gz ga ");
  // Items are sorted by group id and then by ordinal: ga gives n0 and n2, then gz gives n3. This
  // is not the order of the groups list, where gz comes first.
  EXPECT_EQ(ids(s->group_items, &CanvasGroupItem::node_id), "n0 n2 n3 ");
  EXPECT_EQ(ids(s->edges, &CanvasEdge::id), "ea eb ");
  ASSERT_TRUE(s->view);
  const auto text = serialize_project_canvas_snapshot(*s);
  EXPECT_NE(text.find(R"("viewMode":"timeline","timelineScope":"all")"), std::string::npos);
  expect_written_as_read(c.db(), "p1");
  expect_written_as_read(c.db(), "p2");

  // One unreadable kind makes the whole snapshot fail. The direct route has to report the same
  // error instead of returning the part it has already written.
  c.exec("PRAGMA ignore_check_constraints=1; UPDATE canvas_nodes SET kind='Note' WHERE id='n2';");
  auto broken = read_project_canvas_snapshot(c.db(), "p1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(format_app_error(broken.error()),
            "db: Conversion error from type Text at index: 0, invalid node kind: Note");
  expect_written_as_read(c.db(), "p1");
}

TEST(CanvasSnapshot, NamesTheAssetsOfVisibleCardsWhoseFileIsGone) {
  test::TestLibrary c;
  c.add_project("p1");
  const auto kept = c.add_asset("kept");
  const auto gone = c.add_asset("gone");
  const auto hidden = c.add_asset("hidden");
  // Two visible cards share the asset "gone", which may be listed once only. The asset "hidden" is
  // used by a single card with hidden_at set, so its lost file must not be reported.
  c.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
      "height,z_index,hidden_at,created_at,updated_at) VALUES "
      "('a','p1',NULL,'asset','kept','reference','{}',0,0,1,1,0,NULL,1,1),"
      "('b','p1',NULL,'asset','gone','reference','{}',0,0,1,1,0,NULL,1,1),"
      "('b2','p1',NULL,'asset','gone','reference','{}',0,0,1,1,0,NULL,1,1),"
      "('h','p1',NULL,'asset','hidden','reference','{}',0,0,1,1,0,4,1,1);");
  std::filesystem::remove(gone);
  std::filesystem::remove(hidden);
  ASSERT_TRUE(std::filesystem::exists(kept));
  auto s = read_project_canvas_snapshot(c.db(), "p1");
  ASSERT_TRUE(s) << format_app_error(s.error());
  EXPECT_EQ(s->missing_asset_ids, std::vector<std::string>{"gone"});
  EXPECT_TRUE(serialize_project_canvas_snapshot(*s).ends_with(
      R"("view":null,"missingAssetIds":["gone"]})"));
  expect_written_as_read(c.db(), "p1");

  // With its file back the canvas reads exactly as one that never missed a file.
  std::filesystem::copy_file(kept, gone);
  // No row has changed since the last read; only the file is back. The result therefore depends on
  // the disk at the time of the call, and the key disappears again.
  auto back = write_project_canvas_snapshot(c.db(), "p1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ends_with(R"("view":null})")) << *back;
}

}  // namespace
}  // namespace qv::core::canvas
