/*
 * Tests a submit id byte by byte against a fixed ASCII set and turns a refusal into an error.
 */
#include "core/generation/submit_id.h"

namespace qv::core::generation {

bool is_valid_submit_id(std::string_view id) {
  // The empty test must come first, because front() needs at least one byte.
  if (id.empty() || id.size() > 200 || id.front() == '-') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<void> check_submit_id(std::string_view id) {
  if (!is_valid_submit_id(id)) return fail(AppError::jimeng(kInvalidSubmitId));
  return {};
}

}  // namespace qv::core::generation
