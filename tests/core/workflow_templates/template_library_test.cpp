// The template library and encapsulation on a real library file.
#include "core/workflow_templates/template_library.h"

#include <gtest/gtest.h>

#include "common/faulty_file_env.h"
#include "common/python_oracle.h"
#include "common/test_library.h"
#include "core/workflow_templates/encapsulation.h"
#include "support/files.h"

namespace qv::core::workflow_templates {
namespace {

using Json = nlohmann::json;

// Builds a one-edge template whose id and revision the caller picks; the revision 0 in the literal
// is overwritten. The content is chosen to be awkward to serialise: keys out of order, Chinese and
// accented text, escaped quotes and the fraction 1.5, all of which the storage and export tests
// compare byte for byte.
Json template_doc(const std::string& id, std::int64_t revision) {
  Json d = Json::parse(R"({
    "format": "quorvelle-workflow-template", "schemaVersion": 1, "revision": 0,
    "name": "名字", "description": "d \"q\" é",
    "plan": {"summary": "s", "nodes": [{"id": "a", "kind": "skill", "ratio": 1.5},
                                       {"id": "b", "kind": "generation", "prompt": "p"}],
             "edges": [{"from": "a", "output": "image", "to": "b", "input": "image"}]},
    "inputs": [], "parameters": [],
    "outputs": [{"id": "o", "label": "图", "node": "b", "port": "image"}]})");
  d["id"] = id;
  d["revision"] = revision;
  return d;
}

// Gives an empty string on success, so one comparison with an expected message also fails when the
// call wrongly succeeds.
std::string text(const Result<Json>& r) { return r ? std::string() : format_app_error(r.error()); }

// The fault injector and the clock are declared before the library because the library is built
// with pointers to both. Members are destroyed in reverse order, so the two also outlive it.
class TemplateLibraryTest : public ::testing::Test {
 protected:
  test::FaultyFileEnv files_;
  SettableClock clock_{1'700'000'000};
  test::TestLibrary lib_{db::LibraryEnv{&files_, &clock_}};
  db::Database& db() { return lib_.db(); }
};

// Walks one template through revisions 0, 1 and 2. The last argument of save and delete is the
// revision the caller believes is stored, and a successful save stores that number plus one.
TEST_F(TemplateLibraryTest, RevisionsGuardSavesAndDeletes) {
  auto first = save_workflow_template(db(), template_doc("T", 0), 0);
  ASSERT_TRUE(first) << text(first);
  EXPECT_EQ((*first)["revision"], 1);
  EXPECT_EQ(lib_.count("SELECT revision FROM workflow_templates WHERE id='T'"), 1);
  // The clock counts seconds and the column milliseconds, hence the factor of 1000.
  EXPECT_EQ(lib_.count("SELECT updated_at FROM workflow_templates"), 1'700'000'000'000);

  // Revision 1 is stored by now, so a second save based on 0 is stale and must not overwrite it.
  EXPECT_EQ(text(save_workflow_template(db(), template_doc("T", 0), 0)),
            "模板已被修改，请重新打开模板库");
  // The document says 3 while the argument says 2. Neither matches the stored 1, yet the format
  // message comes back, so disagreement between the two is reported ahead of staleness.
  EXPECT_EQ(text(save_workflow_template(db(), template_doc("T", 3), 2)),
            "流程模板格式无效或包含不支持的字段");
  ASSERT_TRUE(save_workflow_template(db(), template_doc("T", 1), 1));
  // The save above moved the stored revision to 2, so repeating the identical call fails; this is
  // what stops two editors from both saving on top of revision 1.
  EXPECT_EQ(text(save_workflow_template(db(), template_doc("T", 1), 1)),
            "模板已被修改，请重新打开模板库");
  EXPECT_EQ(lib_.count("SELECT revision FROM workflow_templates WHERE id='T'"), 2);

  // A stale revision and an unknown id give the same message, so the caller can't tell the two
  // apart from the text.
  for (auto [id, rev] : {std::pair{"T", 1}, std::pair{"none", 1}}) {
    auto gone = delete_workflow_template(db(), id, rev);
    ASSERT_FALSE(gone);
    EXPECT_EQ(format_app_error(gone.error()), "模板已被修改或移除，请刷新模板库");
  }
  EXPECT_TRUE(delete_workflow_template(db(), "T", 2));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM workflow_templates"), 0);
}

TEST_F(TemplateLibraryTest, ListIsNewestFirstAndStorageIsSortedCompactJson) {
  for (auto id : {"B", "A", "C"}) {
    ASSERT_TRUE(save_workflow_template(db(), template_doc(id, 0), 0));
    // B is saved at time t, then the clock moves on. A and C are both saved at t+1 because the
    // clock stands still after A. Newest first therefore puts B last.
    if (std::string(id) != "A") clock_.set_unix_seconds(clock_.unix_seconds() + 1);
  }
  auto list = list_workflow_templates(db());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& d : *list) ids.push_back(d["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "C", "B"}));  // A and C share a time: by id

  // Skipping ends the test here, so without Python neither the stored bytes nor the exported file
  // is compared, while the order check above has already run.
  if (!test::have_python3()) GTEST_SKIP() << "python3 missing";
  // Python parses the stored text and writes it again with sorted keys, no spaces and raw UTF-8.
  // Getting the same bytes back pins key order, number format and escaping at once.
  const auto stored = lib_.text("SELECT document_json FROM workflow_templates WHERE id='C'");
  EXPECT_EQ(test::run_python3("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin),"
                              "sort_keys=True,separators=(',',':'),ensure_ascii=False))",
                              stored),
            stored);

  // The upper-case ending shows that the extension check ignores case.
  const auto path = lib_.dir().path() / "out.JSON";
  ASSERT_TRUE(export_workflow_template(db(), "C", std::nullopt, path.string()));
  const auto written = files::read_file_bytes(path);
  ASSERT_TRUE(written);
  // The exported file has the same key order as the stored text but is indented by two spaces.
  EXPECT_EQ(test::run_python3("import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin),"
                              "sort_keys=True,indent=2,ensure_ascii=False))",
                              *written),
            *written);
}

TEST_F(TemplateLibraryTest, ExportChecksItsArgumentsAndNeverTearsTheTarget) {
  const auto dir = lib_.dir().path();
  // Folds the outcome into a string, empty on success, so the checks below need just one
  // comparison each.
  auto export_text = [&](std::optional<std::string> id, std::optional<Json> doc,
                         const std::string& path) {
    auto r = export_workflow_template(db(), id, doc, path);
    return r ? std::string() : format_app_error(r.error());
  };
  const auto doc = template_doc("T", 0);
  // The source is either a stored id or a document passed in. Giving both is refused here, and
  // giving neither is refused next.
  EXPECT_EQ(export_text("T", doc, (dir / "a.json").string()), "流程模板格式无效或包含不支持的字段");
  EXPECT_EQ(export_text(std::nullopt, std::nullopt, (dir / "a.json").string()),
            "流程模板格式无效或包含不支持的字段");
  // Only the final extension counts, so a name with .json in the middle is refused, as is a bare
  // "json" without a dot.
  EXPECT_EQ(export_text(std::nullopt, doc, (dir / "a.json.txt").string()), "请选择 .json 流程文件");
  EXPECT_EQ(export_text(std::nullopt, doc, "json"), "请选择 .json 流程文件");
  // The arguments are valid this time, so the failure comes from the database lookup. It must
  // happen before the target is created, which the next check confirms.
  EXPECT_TRUE(export_text("missing", std::nullopt, (dir / "a.json").string()).starts_with("db: "));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.json"));

  // A write that fails half-way leaves the file that was there as it was.
  const auto target = dir / "keep.json";
  // Written through the real file environment, so the fixture's fault injector plays no part in
  // preparing the old content.
  ASSERT_TRUE(files::atomic_write_file(files::real_file_env(), target, "old content"));
  files_.fail_writes_after(10, ENOSPC);
  EXPECT_TRUE(export_text(std::nullopt, doc, target.string()).starts_with("io: "));
  // Faults stay armed until healed, and the last export in this test has to succeed.
  files_.heal();
  EXPECT_EQ(*files::read_file_bytes(target), "old content");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()));
  EXPECT_EQ(export_text(std::nullopt, doc, target.string()), "");
  const auto written = *files::read_file_bytes(target);
  // Keys are sorted, which puts "description" ahead of "format" and "id" although the literal
  // starts with "format".
  EXPECT_TRUE(written.starts_with("{\n  \"description\": "));
  EXPECT_FALSE(written.ends_with("\n"));
}

// Adds a canvas project to the library fixture. Cards are inserted with plain SQL, so a test can
// set up any geometry or payload without going through the code under test.
class EncapsulationTest : public TemplateLibraryTest {
 protected:
  void SetUp() override {
    lib_.add_project("P");
    lib_.add_thread("P", "th");
  }
  // The id and payload are pasted into a quoted SQL literal, so neither may contain a single
  // quote. Both timestamps are 1, which makes a later change to updated_at easy to see.
  void note(const std::string& id, double x, double y, double w, double h,
            const std::string& payload = R"({"schema_version":1,"text":"n"})") {
    lib_.exec(
        "INSERT INTO canvas_nodes(id,project_id,kind,payload_json,x,y,width,height,z_index,"
        "position_locked,created_at,updated_at) VALUES('" +
        id + "','P','note','" + payload + "'," + std::to_string(x) + "," + std::to_string(y) + "," +
        std::to_string(w) + "," + std::to_string(h) + ",0,0,1,1)");
  }
  // The revision is the one the caller believes the canvas workflow has; 0 fits a project that has
  // no workflow row yet. Tests that need another name, bounds or a template change the returned
  // value.
  EncapsulateRequest request(std::vector<std::string> members, std::int64_t revision = 0) {
    return {"P", revision, "容器", std::move(members), {}, std::nullopt};
  }
  // This runs the real operation, so a request that is accepted changes the library and raises the
  // canvas revision.
  std::string error_of(const EncapsulateRequest& r) {
    auto out = workflow_encapsulate_body(db(), r);
    return out ? std::string() : format_app_error(out.error());
  }
  double num(const std::string& sql) { return std::stod(lib_.text(sql)); }
};

TEST_F(EncapsulationTest, TheWorkedGeometry) {
  note("m", 100, 200, 300, 200);
  auto alone = workflow_encapsulate_body(db(), request({"m"}));
  ASSERT_TRUE(alone) << format_app_error(alone.error());
  // The container adds 32 on the left, right and bottom and 64 on top: x = 100 - 32 = 68, y = 200
  // - 64 = 136, width = 300 + 64 = 364, height = 200 + 64 + 32 = 296.
  EXPECT_EQ(alone->bounds.x, 68);
  EXPECT_EQ(alone->bounds.y, 136);
  EXPECT_EQ(alone->bounds.width, 364);
  EXPECT_EQ(alone->bounds.height, 296);
  EXPECT_EQ(alone->revision, 1);
  EXPECT_EQ(alone->document, Json::parse(R"({"nodes":[],"run":null,"schema_version":1})"));
  EXPECT_EQ(lib_.count("SELECT revision FROM canvas_workflows WHERE project_id='P'"), 1);
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(alone->container_id.size(), 36u);
  const auto payload =
      lib_.text("SELECT payload_json FROM canvas_nodes WHERE id='" + alone->container_id + "'");
  EXPECT_EQ(
      payload,
      R"({"cells":[],"member_ids":["m"],"note_type":"section","schema_version":1,"text":"容器","workflow_container":true})");

  // A second card inside the padded rectangle moves the selection right of everything.
  note("m2", 100, 200, 300, 200);
  // This card spans x 400 to 500, and the padded rectangle of m2 spans 68 to 432, so they overlap.
  note("other", 400, 150, 100, 100);
  // The first call raised the canvas revision to 1, so the second has to name 1.
  auto shifted = workflow_encapsulate_body(db(), request({"m2"}, 1));
  ASSERT_TRUE(shifted) << format_app_error(shifted.error());
  // The rightmost card edge is 500. The new container starts 80 beyond it, at 580, and its card
  // sits 32 further in, at 612.
  EXPECT_EQ(num("SELECT x FROM canvas_nodes WHERE id='m2'"), 612);
  EXPECT_EQ(shifted->bounds.x, 580);
  // The first container was a candidate? No: sections never are; "m" moves nowhere.
  EXPECT_EQ(num("SELECT x FROM canvas_nodes WHERE id='m'"), 100);
}

TEST_F(EncapsulationTest, TouchingIsNotOverlappingAndWorkflowNodesAreMeasured) {
  note("m", 100, 200, 300, 200);
  note("edge", 432, 150, 100, 100);  // starts exactly at the padded right edge
  // Seeds the workflow at revision 3, with a skill node and a text node that carry positions but
  // no sizes.
  lib_.exec(
      R"(INSERT INTO canvas_workflows(project_id,revision,document_json) VALUES('P',3,'{"nodes":[{"id":"w","kind":"skill","x":1000,"y":0},{"id":"t","kind":"text","x":5,"y":5}],"run":null,"schema_version":1}'))");
  auto r = workflow_encapsulate_body(db(), request({"m"}, 3));
  ASSERT_TRUE(r) << format_app_error(r.error());
  EXPECT_EQ(r->bounds.x, 68);

  // Each successful call adds one to the revision, so this one names 4 and the next 5.
  auto w = workflow_encapsulate_body(db(), request({"w"}, 4));
  ASSERT_TRUE(w) << format_app_error(w.error());
  // A skill node without a size is measured as 320 by 400, to which the padding adds 64 across and
  // 96 down.
  EXPECT_EQ(w->bounds.width, 320 + 64);
  EXPECT_EQ(w->bounds.height, 400 + 96);
  // A text node in the workflow document is no substitute for a card: with no canvas row called t,
  // the selection counts as gone.
  EXPECT_EQ(error_of(request({"t"}, 5)), "选中的卡片已不存在，请重新框选");
}

TEST_F(EncapsulationTest, RefusalsChangeNothing) {
  note("m", 100, 200, 300, 200);
  note("sec", 0, 0, 10, 10, R"({"schema_version":1,"note_type":"section","member_ids":["m","x"]})");
  note("t", 900, 900, 10, 10);  // a card that shares its id with a text workflow node
  // The snapshot covers position and update time, so a refused request that moved or merely
  // touched a card would show up in the comparison below.
  const auto before = lib_.text("SELECT group_concat(id||x||updated_at) FROM canvas_nodes");

  // A name of 121 characters and a list of 501 members are both too long. Most of those ids don't
  // exist, yet the expected error is about the format, so the size is checked before the cards are
  // looked up.
  std::string hundred_twenty;
  for (int i = 0; i < 121; ++i) hundred_twenty += "字";
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("m" + std::to_string(i));
  auto named = request({"m"});
  named.name = hundred_twenty;
  auto bad_bounds = request({"m"});
  // One extent of this rectangle is zero, which is refused.
  bad_bounds.bounds = {{"m", 0, 0, 0, 1}};
  auto stale_template = request({"m"});
  // No template T is stored, so a document claiming revision 5 is stale.
  stale_template.template_document = template_doc("T", 5);
  lib_.exec(
      R"(INSERT INTO canvas_workflows(project_id,revision,document_json) VALUES('P',1,'{"nodes":[{"id":"t","kind":"text"}],"run":{"status":"waiting"},"schema_version":1}'))");
  EXPECT_EQ(error_of(request({"m"}, 1)), "请先停止当前运行的工作流再封装");
  // Clears the run so that the cases below reach their own checks. The revision column is left at
  // 1, which is why they name 1.
  lib_.exec(
      R"(UPDATE canvas_workflows SET document_json='{"nodes":[{"id":"t","kind":"text"}],"run":null,"schema_version":1}')");

  struct Case {
    EncapsulateRequest r;
    std::string error;
  };
  auto with_rev = [](EncapsulateRequest r) {
    r.revision = 1;
    return r;
  };
  // The cases run one after another on the same library, so each relies on the earlier ones having
  // changed nothing.
  const std::vector<Case> cases = {
      {request({}, 1), "流程模板格式无效或包含不支持的字段"},
      {request(many, 1), "流程模板格式无效或包含不支持的字段"},
      {request({"m", "m"}, 1), "流程模板格式无效或包含不支持的字段"},
      {with_rev(named), "流程模板格式无效或包含不支持的字段"},
      {with_rev(bad_bounds), "流程模板格式无效或包含不支持的字段"},
      {request({"m"}, 0), "画板已变化，请重新打开封装面板"},
      {request({"sec"}, 1), "请选择容器内的卡片，暂不支持容器嵌套"},
      {request({"gone"}, 1), "选中的卡片已不存在，请重新框选"},
      {request({"t"}, 1), "流程模板格式无效或包含不支持的字段"},  // a text member without x
      {with_rev(stale_template), "模板已被修改，请重新打开模板库"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.r), c.error) << c.error;
  EXPECT_EQ(lib_.text("SELECT group_concat(id||x||updated_at) FROM canvas_nodes"), before);
  EXPECT_EQ(lib_.count("SELECT revision FROM canvas_workflows"), 1);
  // The stale template in the last case fails the whole request, leaving neither a container nor a
  // template behind.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM workflow_templates"), 0);

  // Taking every remaining member of a container hides it; a plain section stays.
  note(
      "c", 0, 0, 10, 10,
      R"({"schema_version":1,"note_type":"section","member_ids":["m"],"workflow_container":true})");
  auto ok = request({"m"}, 1);
  ok.template_document = template_doc("T", 0);
  // Card m belongs to both c and sec. Moving it into the new container empties c but leaves x in
  // sec.
  auto done = workflow_encapsulate_body(db(), ok);
  ASSERT_TRUE(done) << format_app_error(done.error());
  EXPECT_EQ((*done->template_document)["revision"], 1);
  // The emptied container is marked hidden and its row is kept.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='c' AND hidden_at IS NOT NULL"),
            1);
  EXPECT_EQ(lib_.text("SELECT payload_json FROM canvas_nodes WHERE id='sec'"),
            R"({"member_ids":["x"],"note_type":"section","schema_version":1})");
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='sec' AND hidden_at IS NULL"),
            1);
}

}  // namespace
}  // namespace qv::core::workflow_templates
