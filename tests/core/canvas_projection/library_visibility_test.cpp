/*
 * Checks how showing or hiding a canvas image changes assets.library_hidden, and which requests
 * are refused with which message. The fixture puts six assets on the canvas of p1 and leaves p2
 * empty, so p2 can stand for the wrong canvas. The tests call set(), which turns the result into
 * text, and then read the stored flag with hidden().
 */
#include "core/projects/library_visibility.h"

#include <gtest/gtest.h>

#include "common/test_library.h"

namespace qv::core::projects {
namespace {

class Visibility : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_project("p2");
    add("img", "PNG", "/lib/img.png");
    // Mixed case on purpose: the extension test must accept "Jpeg" as well as "PNG".
    add("jpeg", "Jpeg", "/lib/x.jpeg");
    add("heic", "heic", "/lib/x.heic");
    add("video", "mp4", "/lib/x.mp4");
    add("unsaved", "png", "");
    add("ext", "png", "/home/u/ext.png");
    // This row alone makes ext external; its extension and store path would otherwise pass as a
    // saved image.
    lib.exec("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('ext','f');");
    for (const auto* id : {"img", "jpeg", "heic", "video", "unsaved", "ext"}) {
      place(id, "p1");
    }
  }
  // Every asset starts with library_hidden = 1, so a 0 read later can only come from a successful
  // show.
  void add(const std::string& id, const std::string& ext, const std::string& store) {
    auto conn = lib.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO assets (id,name,ext,store_path,created_at,"
                             "library_hidden) VALUES (?1,?1,?2,?3,1,1)",
                             id, ext, store)
                    .has_value());
  }
  // The node id is "n-" + project + "-" + asset, e.g. n-p1-jpeg; the refusal test addresses nodes
  // by it.
  void place(const std::string& id, const std::string& project, bool member = true) {
    if (member) lib.add_member(project, id);
    auto conn = lib.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO canvas_nodes (id,project_id,kind,asset_id,role,"
                             "payload_json,x,y,width,height,created_at,updated_at) VALUES "
                             "(?1,?2,'asset',?3,'reference','{\"schema_version\":1}',0,0,1,1,1,1)",
                             "n-" + project + "-" + id, project, id)
                    .has_value());
  }
  std::string set(const std::string& project, const std::string& id, bool visible) {
    auto r = set_canvas_asset_library_visibility_blocking(lib.db(), project, id, visible);
    return r ? "" : format_app_error(r.error());
  }
  std::int64_t hidden(const std::string& id) {
    return lib.count("SELECT library_hidden FROM assets WHERE id='" + id + "'");
  }
  test::TestLibrary lib;
};

TEST_F(Visibility, ShowsAndHidesSavedImagesOnTheCanvas) {
  EXPECT_EQ(set("p1", "img", true), "");
  EXPECT_EQ(hidden("img"), 0);
  EXPECT_EQ(set("p1", "img", true), "");  // already visible: still fine
  EXPECT_EQ(set("p1", "jpeg", true), "");
  EXPECT_EQ(set("p1", "img", false), "");
  EXPECT_EQ(hidden("img"), 1);
  // Hiding an external reference is allowed.
  EXPECT_EQ(set("p1", "ext", false), "");
  // ext was hidden from the start, so hiding it again succeeds and leaves 1.
  EXPECT_EQ(hidden("ext"), 1);
}

// Each case gets the message of the first check it fails, so the table pins the order of the
// checks.
TEST_F(Visibility, RefusalsInOrder) {
  const struct {
    std::string project, id;
    bool visible;
    std::string error;
  } cases[] = {
      {"p2", "ext", true, "外部引用请使用「复制到素材库」"},  // before the canvas check
      {"p1", "missing", true, "not found: asset missing"},
      {"p1", "heic", true, "仅支持已保存的图片"},
      {"p1", "video", false, "仅支持已保存的图片"},
      {"p1", "unsaved", true, "仅支持已保存的图片"},
      {"p2", "img", true, "请先将图片放到当前画布，再调整素材库归属"},
  };
  for (const auto& c : cases) EXPECT_EQ(set(c.project, c.id, c.visible), c.error) << c.id;

  // Hidden node, or node without membership: the same refusal.
  lib.exec("UPDATE canvas_nodes SET hidden_at=5 WHERE id='n-p1-jpeg';");
  EXPECT_EQ(set("p1", "jpeg", true), "请先将图片放到当前画布，再调整素材库归属");
  // The node of img stays visible here; only the membership goes, which is enough for the refusal.
  lib.exec("DELETE FROM project_assets WHERE project_id='p1' AND asset_id='img';");
  EXPECT_EQ(set("p1", "img", true), "请先将图片放到当前画布，再调整素材库归属");
  // Still the starting value: a refused call must not touch the flag.
  EXPECT_EQ(hidden("img"), 1);
}

}  // namespace
}  // namespace qv::core::projects
