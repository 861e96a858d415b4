// Replies of lists written straight to their text.
#pragma once

#include <string>
#include <vector>

#include "lib/type_description.h"
#include "support/json_append.h"

namespace qv::commands {

// The same text the reply writer gives for `items`, without a tree of values per row: for long
// lists the tree costs more than reading the rows.
template <class T>
lib::RawReply<std::vector<T>> written_list(const std::vector<T>& items) {
  std::string out;
  json::append_value(out, items);
  return lib::RawReply<std::vector<T>>(std::move(out));
}

}  // namespace qv::commands
