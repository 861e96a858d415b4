// Compact JSON text appended straight from C++ values, for large replies that a tree of values
// would make slow and heavy: the same text `write_json` gives for the same values (record members
// in declaration order, absent optionals as null, not-finite reals as null). Strings are not
// checked for UTF-8.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/json_record.h"
#include "support/json_value.h"
#include "support/json_write.h"

namespace qv::json {

template <JsonRecord T>
void append_record(std::string& out, const T& v);
template <JsonRecord T>
void append_value(std::string& out, const T& v);
template <class U>
void append_value(std::string& out, const std::optional<U>& v);
template <class U>
void append_value(std::string& out, const std::vector<U>& v);

inline void append_value(std::string& out, const std::string& v) { append_quoted(out, v); }
inline void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }
template <detail::WritableInteger I>
void append_value(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Members in ascending key order, as `write_json` writes such a value; a text that is not UTF-8
// comes out as null.
inline void append_value(std::string& out, const nlohmann::json& v) {
  if (v.is_null()) {
    out += "null";
    return;
  }
  out += write_compact(v).value_or("null");
}
// Members in their own order; a text that is not UTF-8 comes out as null.
inline void append_value(std::string& out, const nlohmann::ordered_json& v) {
  if (v.is_null()) {
    out += "null";
    return;
  }
  out += write_compact(v).value_or("null");
}
inline void append_value(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_float(out, v);
}
template <JsonEnum E>
void append_value(std::string& out, E v) {
  append_quoted(out, enum_text(v));
}
template <class U>
void append_value(std::string& out, const std::optional<U>& v) {
  if (!v) {
    out += "null";
    return;
  }
  append_value(out, *v);
}

template <class U>
void append_value(std::string& out, const std::vector<U>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    append_value(out, v[i]);
  }
  out += ']';
}
template <JsonRecord T>
void append_value(std::string& out, const T& v) {
  append_record(out, v);
}

// The record's object: {"key":value,...} over its declared fields.
template <JsonRecord T>
void append_record(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!first) out += ',';
              first = false;
              append_quoted(out, f.key);
              out += ':';
              append_value(out, v.*(f.member));
            }(),
            ...);
      },
      T::json_record.fields);
  out += '}';
}

}  // namespace qv::json
