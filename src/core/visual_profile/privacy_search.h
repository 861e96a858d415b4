// Which of many texts occur in one large text: the privacy check looks for every source
// picture's name, paths and link in the whole card list, thousands of texts in megabytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::visual_profile {

// The index of the first pattern, in list order, that occurs in `haystack` (bytes compared), or
// nothing. One pass over the haystack whatever the number of patterns (Aho-Corasick). Empty
// patterns never match.
std::optional<std::size_t> first_pattern_found(std::string_view haystack,
                                               const std::vector<std::string_view>& patterns);

// The same by one substring search per pattern; the reference the fast search is held to.
std::optional<std::size_t> first_pattern_found_plain(std::string_view haystack,
                                                     const std::vector<std::string_view>& patterns);

}  // namespace qv::core::visual_profile
