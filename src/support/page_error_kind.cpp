/*
 * Maps a cancelled error to a fixed text, others to nothing.
 */
#include "support/page_error_kind.h"

namespace qv {

std::optional<std::string_view> app_error_page_kind(const AppError& e) {
  if (e.kind() == AppError::Kind::Cancelled) return "cancelled";
  return std::nullopt;
}

}  // namespace qv
