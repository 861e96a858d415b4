// The message a caught exception carries, for the places that turn a throw into an error text.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace qv {

// The `what()` of a standard exception; nothing for any other thrown value.
inline std::optional<std::string> exception_what(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qv
