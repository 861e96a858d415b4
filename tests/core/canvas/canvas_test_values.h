// Values the canvas store tests share.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::core::canvas::test_values {

// "Now" for every stamp the tests write, in Unix seconds.
inline constexpr std::int64_t kNow = 1'700'000'000;
// The payload of an empty note card.
inline constexpr std::string_view kNote = R"({"schema_version":1,"text":""})";

}  // namespace qv::core::canvas::test_values
