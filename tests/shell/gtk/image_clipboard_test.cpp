// The GTK image clipboard on a real X server: what other programs (xclip, ImageMagick) read
// after a copy, and what the tool reads from pictures they offer.
#include "shell/gtk/image_clipboard.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "support/files.h"

namespace qv::shell {
namespace {

namespace shot = core::screenshot;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Three by two pixels, every one different, two of them partly transparent.
shot::RgbaImage picture() {
  shot::RgbaImage img{3, 2, {}};
  for (std::uint8_t i = 0; i < 6; ++i) {
    img.pixels.insert(img.pixels.end(), {static_cast<std::uint8_t>(40 * i), 200, 7,
                                         static_cast<std::uint8_t>(i < 2 ? 128 : 255)});
  }
  return img;
}

class GtkClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "xclip", "convert"}) {
      if (!test::have_program(p)) GTEST_SKIP() << p << " is not installed";
    }
    x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                "0", "320x240x24"});
    auto n = x_->wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    ASSERT_TRUE(n) << x_->output();
    setenv("DISPLAY", (":" + *n).c_str(), 1);
    // GTK lives on a thread of its own, as on the program's main thread.
    std::promise<bool> ready;
    auto started = ready.get_future();
    gtk_ = std::thread([&ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    ASSERT_TRUE(started.get());
    clipboard_ = make_gtk_image_clipboard([](std::function<void()> f) {
      auto* heap = new std::function<void()>(std::move(f));
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
          },
          heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    });
  }
  void TearDown() override {
    if (gtk_.joinable()) {
      g_main_context_invoke(
          nullptr,
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      gtk_.join();
    }
  }

  // Waits until the clipboard's owner offers `present` and not `absent`: the seeding program has
  // taken the selection.
  static bool wait_for_targets(const std::string& present, const std::string& absent) {
    for (int i = 0; i < 400; ++i) {
      const auto t = test::run_program("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"},
                                       {}, /*may_fail=*/true);
      if (t.find(present) != std::string::npos && t.find(absent) == std::string::npos) {
        return true;
      }
    }
    return false;
  }

  test::ScratchDir dir_;
  std::optional<test::ChildOutput> x_;
  std::thread gtk_;
  std::shared_ptr<shot::ImageClipboard> clipboard_;
};

// Both tests in one: GTK may be initialised once per process.
TEST_F(GtkClipboard, CopyServesPngAndBmpAndPicturesOfOthersAreRead) {
  const auto img = picture();
  ASSERT_TRUE(clipboard_->write_image(*shot::encode_rgba_png(img), shot::encode_bmp_file(img)));
  const auto targets =
      test::run_program("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("image/bmp"), std::string::npos) << targets;

  const auto png = test::run_program("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
  EXPECT_EQ(shot::decode_png_rgba(bytes_of(png))->pixels, img.pixels);
  const auto bmp = test::run_program("xclip", {"-selection", "clipboard", "-t", "image/bmp", "-o"});
  // ImageMagick reads the bitmap upright with its alpha.
  const auto bmp_file = dir_ / "copy.bmp";
  const auto back_file = dir_ / "back.png";
  ASSERT_TRUE(files::write_new_file(files::real_file_env(), bmp_file, bmp));
  test::run_program("convert",
                    {"bmp:" + bmp_file.string(), "-depth", "8", "png32:" + back_file.string()});
  auto back = files::read_file_bytes(back_file);
  ASSERT_TRUE(back);
  EXPECT_EQ(shot::decode_png_rgba(bytes_of(*back))->pixels, img.pixels);

  // Another program's PNG (another picture, so our own copy cannot pass for it).
  auto other = img;
  other.pixels[0] = 1;
  const auto seeded = dir_ / "seed.png";
  ASSERT_TRUE(files::write_new_file(files::real_file_env(), seeded, *shot::encode_rgba_png(other)));
  {
    test::ChildOutput owner(
        "xclip", {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", seeded.string()});
    ASSERT_TRUE(wait_for_targets("image/png", "image/bmp"));
    auto offer = clipboard_->read_image();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(offer->png);
    EXPECT_EQ(shot::decode_png_rgba(bytes_of(*offer->png))->pixels, other.pixels);
  }
  // A 32-bit BI_RGB bitmap with an alpha mask and no colour masks, offered alone.
  std::string plain = shot::encode_bmp_file(img);
  for (std::size_t at : {14u + 16u, 14u + 40u, 14u + 44u, 14u + 48u}) {
    plain[at] = plain[at + 1] = plain[at + 2] = plain[at + 3] = 0;
  }
  const auto seeded_bmp = dir_ / "seed.bmp";
  ASSERT_TRUE(files::write_new_file(files::real_file_env(), seeded_bmp, plain));
  {
    test::ChildOutput owner("xclip", {"-quiet", "-selection", "clipboard", "-t", "image/bmp", "-i",
                                      seeded_bmp.string()});
    ASSERT_TRUE(wait_for_targets("image/bmp", "image/png"));
    auto offer = clipboard_->read_image();
    ASSERT_TRUE(offer);
    EXPECT_FALSE(offer->png);
    ASSERT_TRUE(offer->bmp);
    auto decoded = shot::decode_clipboard_bmp(bytes_of(*offer->bmp));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pixels, img.pixels);
  }
}

}  // namespace
}  // namespace qv::shell
