#include "core/ingest/library_fixture.h"

#include <vips/vips.h>

#include <cmath>

#include "db/migrations.h"
#include "db/search_index_rows.h"
#include "media/tools.h"
#include "platform/process.h"

namespace qv::test {

namespace fs = std::filesystem;

void LibraryTest::SetUp() {
  // Video helpers are this program's worker modes: run the desktop program, never the test.
  media::set_helper_executable(QV_DESKTOP_BIN);
  auto created = core::library::create_library_paths(scratch / "library");
  ASSERT_TRUE(created) << format_app_error(created.error());
  paths = *created;
  auto opened = db::open_library_database(paths.db_path);
  ASSERT_TRUE(opened) << format_app_error(opened.error());
  db = std::move(*opened);
}

std::int64_t LibraryTest::count(const std::string& sql) {
  auto conn = db->lock();
  auto n = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

std::vector<fs::path> LibraryTest::files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

media::Picture photo(uint32_t width, uint32_t height, int seed) {
  media::ensure_vips();
  auto made = media::Picture::build(width, height, 3, 8, [&](uint8_t* px, size_t row_bytes) {
    const double s = 1.0 + seed * 0.37;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = px + y * row_bytes;
      const double v = (y + 0.5) / height;
      for (uint32_t x = 0; x < width; ++x) {
        const double u = (x + 0.5) / width;
        const double r = 0.5 + 0.5 * std::sin(6.0 * s * u + 2.0 * v + seed);
        const double g = 0.5 + 0.5 * std::cos(5.0 * v * s - 3.0 * u * u);
        const double b = 0.5 + 0.5 * std::sin(9.0 * (u - v) * s + seed * 1.3);
        row[3 * x] = static_cast<uint8_t>(r * 255.0);
        row[3 * x + 1] = static_cast<uint8_t>(g * 255.0);
        row[3 * x + 2] = static_cast<uint8_t>(b * 255.0);
      }
    }
  });
  EXPECT_TRUE(made);
  return made ? *made : media::Picture();
}

void save_picture(const media::Picture& picture, const fs::path& path, Format format) {
  fs::create_directories(path.parent_path());
  const int rc = format == Format::Jpeg
                     ? vips_jpegsave(picture.vips(), path.c_str(), "Q", 90, nullptr)
                     : vips_pngsave(picture.vips(), path.c_str(), "compression", 1, nullptr);
  ASSERT_EQ(rc, 0) << media::take_vips_error();
}

fs::path write_photo(const fs::path& path, uint32_t width, uint32_t height, int seed,
                     Format format) {
  save_picture(photo(width, height, seed), path, format);
  return path;
}

fs::path write_video(const fs::path& path, uint32_t width, uint32_t height) {
  fs::create_directories(path.parent_path());
  platform::ProcessOptions o;
  o.program = "ffmpeg";
  o.args = {"-v",
            "error",
            "-y",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                ":rate=10:duration=1",
            "-pix_fmt",
            "yuv420p",
            path.string()};
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(120);
  auto r = platform::run_process(o, limits);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : format_app_error(r.error()));
  return path;
}

}  // namespace qv::test
