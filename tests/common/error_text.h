// What the tests compare a failure by: its display text, or the errno of a failed file step.
#pragma once

#include <string>

#include "support/app_error.h"

namespace qv::test {

inline std::string text_of(const AppError& e) { return format_app_error(e); }

// "<ok>" for a success, else the failure's display text.
inline std::string error_text(const auto& r) { return r ? "<ok>" : format_app_error(r.error()); }

// The errno of a failed file step; 0 for a success or a failure of another kind.
inline int io_code(const auto& r) {
  return !r && r.error().io_error() ? r.error().io_error()->code : 0;
}

}  // namespace qv::test
