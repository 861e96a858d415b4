/*
 * Exercises the diagnostic rows of generation attempts against a scratch library. An attempt is
 * opened for a job, moves through phases and is closed once, as done or failed; a report then
 * gathers the attempts of one job together with its task row. Attempt and job id have to match for
 * a phase to advance. The fixture reads rows back with plain SQL, so the checks see what was
 * stored and not only what a call returned.
 */
#include "core/generation/diagnostics.h"

#include <gtest/gtest.h>

#include "common/generation_records.h"
#include "common/test_library.h"
#include "core/generation/task_store.h"
#include "support/json_write.h"

namespace qv::core::generation {
namespace {

using nlohmann::json;

class Diagnostics : public ::testing::Test {
 protected:
  // A refusal is reported and gives an empty id, so the test can go on without reading a missing
  // value.
  std::string open(const std::string& job_id = "J") {
    auto id = record_generation_diagnostic(lib.db(), json{{"jobId", job_id}, {"turnKey", "K"}});
    EXPECT_TRUE(id) << format_app_error(id.error());
    return id.value_or("");
  }
  // In SQL, joining with NULL gives NULL, so NULL columns are shown as '-'. This also keeps a
  // missing error, "done|-|", apart from an empty one, "failed||".
  std::string row(const std::string& attempt) {
    return lib.text(
        "SELECT phase||'|'||status||'|'||COALESCE(error,'-')||'|'||"
        "COALESCE(resolved_references_json,'-') FROM generation_diagnostics WHERE "
        "attempt_id='" +
        attempt + "'");
  }
  qv::test::TestLibrary lib;
};

TEST_F(Diagnostics, AnAttemptNeedsAJobId) {
  // A job id of blanks alone counts as missing, and the ideographic space U+3000 is a blank too.
  const json refused[] = {json{{"jobId", "  \u3000"}}, json{{"jobId", 5}}, json{{"x", 1}},
                          json::array({"J"}), json(nullptr)};
  for (const auto& r : refused) {
    auto id = record_generation_diagnostic(lib.db(), r);
    ASSERT_FALSE(id) << r.dump();
    EXPECT_EQ(format_app_error(id.error()), "生成诊断缺少会话 ID");
  }
  // The blanks around the id do not make it empty, and they are stored untrimmed. A turn key that
  // is no string leaves its column NULL but stays in the request text.
  auto id = record_generation_diagnostic(lib.db(), json{{"jobId", " J "}, {"turnKey", 7}});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 26u);
  EXPECT_EQ(lib.text("SELECT job_id||'|'||COALESCE(turn_key,'-')||'|'||request_json||'|'||phase||"
                     "'|'||status||'|'||(created_at=updated_at) FROM generation_diagnostics"),
            R"( J |-|{"jobId":" J ","turnKey":7}|ipc|received|1)");
}

TEST_F(Diagnostics, PhasesKeepTheirReferencesAndClosedAttemptsStayClosed) {
  const std::string a = open();
  const std::string png = (lib.dir() / "ref.png").string();
  qv::test::write_file(png, "x");
  ASSERT_TRUE(advance_generation_diagnostic_phase(lib.db(), a, "J", "validation",
                                                  std::vector<std::string>{png, "/missing/noext"}));
  EXPECT_EQ(row(a), "validation|running|-|[{\"exists\":true,\"extension\":\"png\",\"path\":\"" +
                        png +
                        "\"},{\"exists\":false,\"extension\":null,\"path\":\"/missing/noext\"}]");
  // Passing no references leaves the earlier ones in the row instead of clearing them.
  ASSERT_TRUE(advance_generation_diagnostic_phase(lib.db(), a, "J", "task_setup", std::nullopt));
  EXPECT_TRUE(row(a).starts_with("task_setup|running|-|[{\"exists\":true"));

  auto foreign =
      advance_generation_diagnostic_phase(lib.db(), a, "other", "provider", std::nullopt);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(format_app_error(foreign.error()), "生成诊断记录不存在、已结束或会话 ID 不匹配");

  // It is the presence of an error that makes the attempt failed, even when its text is empty.
  ASSERT_TRUE(finish_generation_diagnostic_row(lib.db(), a, "J", std::string()));
  EXPECT_TRUE(row(a).starts_with("task_setup|failed||"));
  // Closing again reports success but changes nothing: the failed row does not turn into done.
  // Advancing a closed row, by contrast, is an error.
  ASSERT_TRUE(finish_generation_diagnostic_row(lib.db(), a, "J", std::nullopt));
  EXPECT_TRUE(row(a).starts_with("task_setup|failed||"));
  EXPECT_FALSE(advance_generation_diagnostic_phase(lib.db(), a, "J", "provider", std::nullopt));
  EXPECT_TRUE(finish_generation_diagnostic_row(lib.db(), "unknown", "J", "x"));

  const std::string b = open();
  ASSERT_TRUE(finish_generation_diagnostic_row(lib.db(), b, "J", std::nullopt));
  EXPECT_EQ(row(b), "ipc|done|-|-");
}

TEST_F(Diagnostics, TheReportHoldsEveryAttemptInOrderAndTheTaskRow) {
  auto empty = generation_diagnostics(lib.db(), "J");
  ASSERT_TRUE(empty);
  EXPECT_EQ(qv::json::write_json_text(*empty).value(),
            R"({"schemaVersion":1,"jobId":"J","attempts":[],"task":null})");

  // Attempts opened within one millisecond still come in insertion order.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(open());
  // With equal times the order cannot come from the clock. The attempt of the other job is opened
  // afterwards and must not show up in the report.
  lib.exec("UPDATE generation_diagnostics SET created_at=1, updated_at=1");
  open("other");
  ASSERT_TRUE(upsert_generation_job(lib.db(), qv::test::make_job("J", 100)));

  auto report = generation_diagnostics(lib.db(), "J");
  ASSERT_TRUE(report) << format_app_error(report.error());
  ASSERT_EQ(report->attempts.size(), 5u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(report->attempts[i].attempt_id, ids[i]);
  ASSERT_TRUE(report->task);
  const json written = json::parse(qv::json::write_json_text(*report).value());
  EXPECT_EQ(written["attempts"][0]["request"], json::parse(R"({"jobId":"J","turnKey":"K"})"));
  EXPECT_TRUE(written["attempts"][0]["resolvedReferences"].is_null());
  EXPECT_EQ(written["task"]["payload"], report->task->payload);
  EXPECT_EQ(written["task"].size(), 11u);

  lib.exec(
      "PRAGMA ignore_check_constraints=ON; UPDATE generation_diagnostics SET "
      "request_json='{broken' WHERE rowid=1");
  auto broken = generation_diagnostics(lib.db(), "J");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(format_app_error(broken.error()).starts_with("json: "));
}

}  // namespace
}  // namespace qv::core::generation
