// libvips and the ~100 libraries under it are loaded when the first picture is read or made,
// not when the program starts: the first screen needs none of them, and loading them is most
// of what a start costs. The programs call libvips through jump slots that load_vips() fills.
#pragma once

#include <string>

namespace qv::media {

// Loads libvips and binds every function the program calls. Idempotent and thread-safe; false
// (with the reason in `error`) when the library or one of its functions is missing. Before it
// succeeded, a call into libvips ends the process with a message naming this function.
bool load_vips(std::string* error);

}  // namespace qv::media
