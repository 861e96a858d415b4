/*
 * Checks the status record of a ComfyUI setup and the slot that holds the one running or last
 * finished job. A job enters through try_start, which hands back a cancel flag; progress reports
 * and request_cancel then act on the job in the slot, and finish ends it when given that same
 * flag. The flag therefore serves two purposes: it carries the cancel request and it identifies
 * the job. The last test covers the guard an installation asks whether it may go on.
 */
#include "core/comfy/setup_job.h"

#include <gtest/gtest.h>

#include "fakes/comfy_download/account.h"
#include "support/json_write.h"

namespace qv::core::comfy {
namespace {

ComfyEnvironmentStatus status_of(std::string phase) {
  ComfyEnvironmentStatus s;
  s.phase = std::move(phase);
  s.message = "正在安装";
  return s;
}

TEST(ComfyEnvironmentStatusTest, WritesElevenKeysInOrderWithIntegersAndInstallations) {
  ComfyEnvironmentStatus s;
  EXPECT_EQ(json::write_json_text(s).value(),
            R"({"phase":"","message":"","endpoint":"","directory":"","canInstall":false,)"
            R"("installed":false,"downloadBytes":0,"requiredBytes":0,"completedBytes":0,)"
            R"("totalBytes":0,"existing":[]})");

  s.phase = "stopped";
  // This count is above 4,294,967,295, so a 32-bit field or a conversion to a shorter integer
  // would show up in the written digits.
  s.total_bytes = 44'048'479'273ull;
  ComfyInstallation found;
  found.path = "/opt/Comfy \"A\"";
  found.name = "A";
  found.endpoint = "http://127.0.0.1:8000";
  found.can_start = true;
  found.models_found = 3;
  s.existing.push_back(installation_entry(found));
  auto written = json::write_json(s);
  EXPECT_EQ(written["totalBytes"].dump(), "44048479273");
  EXPECT_EQ(json::write_compact(written["existing"]).value(),
            R"([{"path":"/opt/Comfy \"A\"","name":"A","endpoint":"http://127.0.0.1:8000",)"
            R"("canStart":true,"modelsFound":3}])");
}

TEST(ComfyEnvironmentStatusTest, OnlyStartingAndInstallingAreBusy) {
  // "Installing" with a capital letter and the empty phase are in the list because phases are
  // compared exactly.
  for (std::string phase :
       {"ready", "unavailable", "stopped", "missing", "failed", "cancelled", "Installing", ""}) {
    EXPECT_FALSE(status_of(phase).busy()) << phase;
  }
  EXPECT_TRUE(status_of("starting").busy());
  EXPECT_TRUE(status_of("installing").busy());
}

TEST(ComfySetupJobTest, ProgressOnAnEmptySlotChangesNothing) {
  ComfySetupJob slot;
  report_setup_progress(slot, "正在下载", 10);
  EXPECT_FALSE(slot.snapshot());
  EXPECT_FALSE(slot.request_cancel());
}

TEST(ComfySetupJobTest, OneBusyJobAtATimeAndFinishedJobsStayUntilReplaced) {
  ComfySetupJob slot;
  auto first = slot.try_start("user-1", status_of("installing"));
  ASSERT_TRUE(first);
  // The refusal holds across accounts: user-2 cannot start while the job of user-1 is busy.
  EXPECT_FALSE(slot.try_start("user-2", status_of("starting")));

  report_setup_progress(slot, "正在下载视频主模型…", 1234);
  auto seen = slot.snapshot().value();
  EXPECT_EQ(seen.account_id, "user-1");
  EXPECT_EQ(seen.status.message, "正在下载视频主模型…");
  EXPECT_EQ(seen.status.completed_bytes, 1234u);
  // Progress replaces the message and the byte count but leaves the phase alone, so the job stays
  // busy.
  EXPECT_EQ(seen.status.phase, "installing");

  EXPECT_TRUE(slot.request_cancel());
  // The flag handed out by try_start is the one request_cancel sets, which is how the worker
  // learns of it.
  EXPECT_TRUE((*first)->load());

  auto ended = status_of("cancelled");
  EXPECT_TRUE(slot.finish(*first, ended));
  EXPECT_EQ(slot.snapshot()->status.phase, "cancelled");

  auto second = slot.try_start("user-2", status_of("starting"));
  ASSERT_TRUE(second);
  // The new job has a flag of its own. If the first flag were reused, this job would begin already
  // cancelled.
  EXPECT_FALSE((*second)->load());
  // A late end of the first job does not overwrite the second.
  EXPECT_FALSE(slot.finish(*first, status_of("failed")));
  EXPECT_EQ(slot.snapshot()->status.phase, "starting");
  EXPECT_EQ(slot.snapshot()->account_id, "user-2");
}

TEST(ComfySetupJobTest, InstallGuardPutsCancelBeforeAccount) {
  test::SwitchableAccount account("user-1");
  std::atomic<bool> cancel{false};
  struct Case {
    bool cancelled;
    std::optional<std::string> signed_in;
    std::optional<std::string_view> error;
  };
  const Case cases[] = {
      {false, "user-1", std::nullopt},
      {false, "user-2", kAccountChangedText},
      {false, std::nullopt, kAccountChangedText},
      {true, "user-1", kSetupCancelledText},
      {true, "user-2", kSetupCancelledText},
      {true, std::nullopt, kSetupCancelledText},
  };
  for (const auto& c : cases) {
    cancel = c.cancelled;
    account.set_user(c.signed_in);
    auto r = ensure_install_continues(cancel, account, "user-1");
    // No expected error means the guard must let the installation continue, which happens for the
    // same user without a cancel.
    if (!c.error) {
      EXPECT_TRUE(r) << c.signed_in.value_or("-");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
      EXPECT_EQ(format_app_error(r.error()), *c.error);
    }
  }
}

}  // namespace
}  // namespace qv::core::comfy
