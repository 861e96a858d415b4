/*
 * Checks the temporary picture files written for a reply, and the error of a generation request
 * that gets no answer in time. The first test follows the files from write() through paths() to
 * their removal with the owning object; the second runs a whole request against a fake server.
 */
#include "providers/openai/openai_images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/test_library.h"
#include "fakes/openai/fake_openai.h"
#include "support/ids.h"

namespace qv::providers::openai {
namespace {

namespace fs = std::filesystem;

TEST(ReplyImageFiles, PicturesArePrivateAndGoWithTheObject) {
  test::ScratchDir dir;
  std::vector<fs::path> written;
  {
    ReplyImageFiles files(dir.path());
    ASSERT_TRUE(files.write({1, 2, 3}));
    // An empty picture still gets a file, so paths() has two entries.
    ASSERT_TRUE(files.write({}));
    written = files.paths();
    ASSERT_EQ(written.size(), 2u);
    for (const auto& p : written) {
      const std::string name = p.filename();
      EXPECT_TRUE(name.starts_with("qv-oai-") && name.ends_with(".png")) << name;
      // The ULID starts at index 7, the length of "qv-oai-".
      EXPECT_TRUE(ids::is_ulid(name.substr(7, ids::kUlidLength))) << name;
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    EXPECT_EQ(fs::file_size(written[0]), 3u);
  }
  // files went out of scope above, which must have removed both pictures.
  for (const auto& p : written) EXPECT_FALSE(fs::exists(p)) << p;

  ReplyImageFiles nowhere(dir / "missing");
  auto r = nowhere.write({1});
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "codex: 写入临时图失败: No such file or directory (os error 2)");
}

TEST(OpenAiImages, AReplyThatNeverComesEndsAtTheTimeOut) {
  test::TestLibrary lib;
  test::FakeOpenAi api(lib.dir().path());
  api.answer("/v1/images/generations", 200, R"({"data":[]})", /*held=*/true);
  const OpenAiEndpoint endpoint{api.base_url() + "/v1", "k", true};
  auto r =
      generate_openai_images({.prompt = "p"}, endpoint, lib.db(), lib.paths(), nullptr,
                             {.timeout = std::chrono::seconds(1), .temp_dir = lib.dir().path()});
  // Released only after the call has returned, so the held answer cannot be what ended it.
  api.release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(format_app_error(r.error()).starts_with("codex: OpenAI generations 请求失败: "))
      << format_app_error(r.error());
}

}  // namespace
}  // namespace qv::providers::openai
