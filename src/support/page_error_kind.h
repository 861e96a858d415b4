// The machine-readable kind a page receives beside the text of a rejected call.
#pragma once

#include <optional>
#include <string_view>

#include "support/app_error.h"

namespace qv {

// For failures a page acts on rather than only shows: "cancelled" for a run ended by its own
// cancel. Other failures carry none. The display text is the same either way.
std::optional<std::string_view> app_error_page_kind(const AppError& e);

}  // namespace qv
