// How the outside CLIs' messages quote a failure of the system underneath (starting, waiting,
// reading, writing).
#pragma once

#include <string>

#include "support/app_error.h"

namespace qv::providers::cli {

// An Io error's own text (no kind prefix), any other error's display text.
std::string system_error_text(const AppError& e);

}  // namespace qv::providers::cli
