#include "core/ingest/library_fixture.h"

#include "common/build_paths.h"
#include "media/media_test_util.h"
#include "media/tools.h"

namespace qv::test {

namespace fs = std::filesystem;

LibraryTest::LibraryTest(db::LibraryEnv env) : lib(env) {
  // Video helpers are this program's worker modes: run the desktop program, never the test.
  media::set_helper_executable(QV_DESKTOP_BIN);
}

fs::path write_video(const fs::path& path, uint32_t width, uint32_t height) {
  fs::create_directories(path.parent_path());
  return qv::testing::make_media(path, {"-f", "lavfi", "-i",
                                        "testsrc2=size=" + std::to_string(width) + "x" +
                                            std::to_string(height) + ":rate=10:duration=1",
                                        "-pix_fmt", "yuv420p"});
}

}  // namespace qv::test
