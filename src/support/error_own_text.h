// The words of a failure without its kind's prefix, for messages that quote it.
#pragma once

#include <string>

#include "support/app_error.h"

namespace qv {

// The system's text for a file failure, the payload for the message kinds, and the formatted
// error for the rest.
inline std::string error_own_text(const AppError& e) {
  if (const IoError* io = e.io_error()) return io->display();
  return e.text().empty() ? format_app_error(e) : e.text();
}

}  // namespace qv
