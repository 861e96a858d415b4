// The image clipboard on GTK: the tool owns the CLIPBOARD selection and serves "image/png" and
// "image/bmp" (file header + 124-byte V5 header + bottom-up BGRA) until another owner takes it;
// reading takes "image/png", else "image/bmp". Work runs on the GTK thread; callers wait.
#pragma once

#include <memory>

#include "core/screenshot/screenshot_state.h"

namespace qv::shell {

// `run_on_gtk` runs a function on the GTK main thread.
std::shared_ptr<core::screenshot::ImageClipboard> make_gtk_image_clipboard(
    std::function<void(std::function<void()>)> run_on_gtk);

}  // namespace qv::shell
