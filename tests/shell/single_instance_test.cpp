/*
 * Checks that one launch per run folder and name becomes the primary, and that a later launch
 * passes its arguments and working folder to it. A result with a null primary means the launch was
 * handed over; releasing the primary frees the place.
 */
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "common/scratch_dir.h"

namespace qv::shell {
namespace {

using test::ScratchDir;

TEST(SingleInstanceTest, ALaterLaunchHandsItsArgumentsToTheFirst) {
  ScratchDir dir;
  auto run_dir = dir / "run";
  std::promise<std::pair<std::vector<std::string>, std::string>> got;
  // The handler captures got by reference; got is declared earlier, so it outlives first.
  auto first = SingleInstance::acquire(run_dir, "app", {"/bin/q"}, "/",
                                       [&](std::vector<std::string> args, std::string cwd) {
                                         got.set_value({std::move(args), std::move(cwd)});
                                       });
  ASSERT_TRUE(first.has_value()) << format_app_error(first.error());
  ASSERT_TRUE(first->primary);
  struct stat st {};
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((run_dir / "app.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // Non-ASCII text and quotes must arrive unchanged, as one argument.
  const std::vector<std::string> args = {"/bin/q", "quorvelle://auth/callback?code=甲&x=\"y\""};
  auto second = SingleInstance::acquire(run_dir, "app", args, "/work", nullptr);
  ASSERT_TRUE(second.has_value()) << format_app_error(second.error());
  EXPECT_FALSE(second->primary);
  // The promise keeps its value, so a delivery before this line is not lost.
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [received, cwd] = fut.get();
  EXPECT_EQ(received, args);
  EXPECT_EQ(cwd, "/work");

  // Once the first lets go, the next launch becomes the first itself.
  first->primary->release();
  auto third = SingleInstance::acquire(run_dir, "app", {"/bin/q"}, "/", nullptr);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->primary);
}

TEST(SingleInstanceTest, RefusesAFolderOthersCanWrite) {
  ScratchDir dir;
  auto run_dir = dir / "shared";
  ASSERT_EQ(::mkdir(run_dir.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, for example 0777 to 0755 under 022, so chmod sets the
  // writable bits for certain.
  ASSERT_EQ(::chmod(run_dir.c_str(), 0777), 0);
  auto r = SingleInstance::acquire(run_dir, "app", {"/bin/q"}, "/", nullptr);
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace qv::shell
