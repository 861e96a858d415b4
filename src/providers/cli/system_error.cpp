/*
 * Picks the wording for a failure, preferring the bare Io text.
 */
#include "providers/cli/system_error.h"

namespace qv::providers::cli {

std::string system_error_text(const AppError& e) {
  if (const IoError* io = e.io_error()) return io->display();
  return format_app_error(e);
}

}  // namespace qv::providers::cli
