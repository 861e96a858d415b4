// Writing JSON text and writing records declared with json_record.h.
//
// Text forms:
//   - compact: no white space at all;
//   - pretty (settings.json): two blanks of indent per level, one member or element per line,
//     ": " between key and value, "{}" and "[]" for empty containers, no final line feed.
// In both, `nlohmann::ordered_json` objects keep their member order and `nlohmann::json`
// objects come out in ascending byte order of their keys; strings are escaped as JSON requires
// (quotation mark, reverse solidus, control characters) and all other text is written as UTF-8;
// a float is written in its shortest round-trip form with a fraction part for whole values
// ("0.0", "1e21"), a float that is not finite as null.
//
// Failures (a string or key that is not valid UTF-8, a binary value) are returned as a text,
// never thrown.
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/json_record.h"

namespace qv::json {

std::expected<std::string, std::string> write_compact(const nlohmann::json& value);
std::expected<std::string, std::string> write_compact(const nlohmann::ordered_json& value);
std::expected<std::string, std::string> write_pretty(const nlohmann::json& value);
std::expected<std::string, std::string> write_pretty(const nlohmann::ordered_json& value);

// A value whose JSON text is already written, for a large reply that a dedicated writer builds
// faster than a tree of values: carried as a binary value of this subtype and copied into the
// output unchanged. The text must be one valid JSON value; nothing checks it again.
inline constexpr std::uint8_t kRawJsonSubtype = 0x4a;
nlohmann::ordered_json raw_json(std::string_view text);
// The text of a value made by raw_json; any other value as write_compact writes it, or "null"
// when it cannot be written.
std::string raw_json_text(const nlohmann::ordered_json& value);

// ---- writing C++ values ----
// A specialisation provides `static nlohmann::ordered_json write(const T& value);`.
// Provided: std::string, bool, integers, double, float, std::optional<U> (null when empty),
// std::vector<U>, std::map<std::string, U> (ascending keys), nlohmann::json (members in
// ascending key order), nlohmann::ordered_json, enumerations (their text) and records (members
// in declaration order, absent optionals as null, `kOmitWhenEmpty` members left out when they
// are an empty optional, container or string).
template <class T>
struct JsonWriter;

// The JSON value of `value`. Does not fail; strings are checked when the text is written.
// For an in-memory value whose members must come out in ascending key order, convert the
// result: `nlohmann::json(write_json(x))`.
template <class T>
nlohmann::ordered_json write_json(const T& value) {
  return JsonWriter<T>::write(value);
}

// The compact text of `value`, or the writer's error text.
template <class T>
std::expected<std::string, std::string> write_json_text(const T& value) {
  return write_compact(JsonWriter<T>::write(value));
}

namespace detail {
template <class T>
struct is_string_map_w : std::false_type {};
template <class U, class C, class A>
struct is_string_map_w<std::map<std::string, U, C, A>> : std::true_type {};

template <class T>
concept WritableInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && sizeof(T) <= 8;

template <class M>
bool is_empty_member(const M& m) {
  if constexpr (is_optional_v<M>) {
    return !m.has_value();
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    return false;
  }
}

// The double that prints like the float: 0.1f is written "0.1", not "0.10000000149011612".
double widen_float(float value);
}  // namespace detail

template <>
struct JsonWriter<std::string> {
  static nlohmann::ordered_json write(const std::string& v) { return v; }
};

template <>
struct JsonWriter<bool> {
  static nlohmann::ordered_json write(bool v) { return v; }
};

template <detail::WritableInteger I>
struct JsonWriter<I> {
  static nlohmann::ordered_json write(I v) {
    if constexpr (std::is_signed_v<I>) {
      return static_cast<std::int64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
};

template <>
struct JsonWriter<double> {
  static nlohmann::ordered_json write(double v) { return v; }
};

template <>
struct JsonWriter<float> {
  static nlohmann::ordered_json write(float v) { return detail::widen_float(v); }
};

template <>
struct JsonWriter<nlohmann::json> {
  static nlohmann::ordered_json write(const nlohmann::json& v) { return nlohmann::ordered_json(v); }
};

template <>
struct JsonWriter<nlohmann::ordered_json> {
  static nlohmann::ordered_json write(const nlohmann::ordered_json& v) { return v; }
};

template <class U>
struct JsonWriter<std::optional<U>> {
  static nlohmann::ordered_json write(const std::optional<U>& v) {
    if (!v) return nullptr;
    return JsonWriter<U>::write(*v);
  }
};

template <class U, class A>
struct JsonWriter<std::vector<U, A>> {
  static nlohmann::ordered_json write(const std::vector<U, A>& v) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    auto& items = out.get_ref<nlohmann::ordered_json::array_t&>();
    items.reserve(v.size());
    for (const auto& item : v) items.push_back(JsonWriter<U>::write(item));
    return out;
  }
};

template <class M>
requires detail::is_string_map_w<M>::value struct JsonWriter<M> {
  static nlohmann::ordered_json write(const M& v) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    for (const auto& [key, item] : v) {
      members.emplace_back(key, JsonWriter<typename M::mapped_type>::write(item));
    }
    return out;
  }
};

template <JsonEnum E>
struct JsonWriter<E> {
  static nlohmann::ordered_json write(E v) {
    const auto text = enum_text(v);
    if (text.empty()) return nullptr;  // not a declared value
    return std::string(text);
  }
};

template <JsonRecord T>
struct JsonWriter<T> {
  static_assert(keys_unique(T::json_record), "a JSON record declares a key twice");
  static nlohmann::ordered_json write(const T& v) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    auto& members = out.get_ref<nlohmann::ordered_json::object_t&>();
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.flags.has(kOmitWhenEmpty) && detail::is_empty_member(m)) return;
                using M = typename std::remove_cvref_t<decltype(f)>::Member;
                members.emplace_back(std::string(f.key), JsonWriter<M>::write(m));
              }(),
              ...);
        },
        T::json_record.fields);
    return out;
  }
};

}  // namespace qv::json
