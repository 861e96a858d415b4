// Reading JSON values into C++ types with serde-style rules and messages.
//
// `read_json<T>(value)` is the one entry point: it gives the T or the reader's message, e.g.
// "invalid type: string \"x\", expected u32" or "missing field `kind`". Supported T:
//   std::string ("a string"), bool ("a boolean"), every integer type ("u8" ... "i64": a JSON
//   integer in range; out of range is an invalid value, a float an invalid type), double and
//   float ("f64"/"f32": any number), std::optional<U> (null gives no value), std::vector<U>
//   ("a sequence"; the first failing element's message), std::map<std::string, U> ("a map"),
//   nlohmann::json and nlohmann::ordered_json (any value), enumerations and records declared
//   as json_record.h describes, and any type with a `JsonReader` specialisation.
//
// Records (objects): keys are visited in ascending byte order (nlohmann::json keeps objects
// sorted); the first value that fails decides the message; unknown keys are skipped or refused
// by the record's options; then the required fields are checked in declaration order. Arrays
// are read positionally when the record allows it; any other value is
// "invalid type: X, expected struct R".
//
// Enumerations accept their text, or an object whose single key is the text with a null value.
//
// Nothing throws. Readers are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/app_error.h"
#include "support/json_parse.h"
#include "support/json_record.h"

namespace qv::json {

// ---- messages -------------------------------------------------------------------------------
// The list rule of serde: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "invalid type: <describe_value(found)>, expected <expected>"
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// "invalid value: <describe_value(found)>, expected <expected>"
std::string invalid_value(const nlohmann::json& found, std::string_view expected);
// The same with the found part given as text (e.g. "map").
std::string invalid_value_text(std::string_view found, std::string_view expected);
// "missing field `k`"
std::string missing_field(std::string_view key);
// "duplicate field `k`"
std::string duplicate_field(std::string_view key);
// "unknown field `k`, expected <one_of(keys)>", or ", there are no fields" for no keys.
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "unknown variant `v`, expected <one_of(texts)>", or ", there are no variants".
std::string unknown_variant(std::string_view variant, std::span<const std::string_view> texts);
// "invalid length N, expected <expected>"
std::string invalid_length(std::size_t n, std::string_view expected);
// "struct R with K elements" ("with 1 element" for one field).
std::string struct_with_elements(std::string_view name, std::size_t count);

// ---- the reader customisation point -----------------------------------------------------------
// A specialisation provides
//   static bool read(const nlohmann::json& v, T& out, std::string& error);
// which assigns `out` and returns true, or sets `error` to the message and returns false.
template <class T>
struct JsonReader;

template <class T>
std::expected<T, std::string> read_json(const nlohmann::json& v);

// Parses `text` (refusing keys given twice, nesting limit 128) and reads a T from it: the
// form of records stored as JSON text. Errors are the parser's or the reader's message.
template <class T>
std::expected<T, std::string> read_json_text(std::string_view text);
// The same with the error as `AppError` Other "json: " + message.
template <class T>
Result<T> read_json_text_result(std::string_view text);

// ---- implementation -----------------------------------------------------------------------------
namespace detail {

bool read_string(const nlohmann::json& v, std::string& out, std::string& error);
bool read_bool(const nlohmann::json& v, bool& out, std::string& error);
bool read_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out, std::string& error);
bool read_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name,
                   std::uint64_t& out, std::string& error);
bool read_double(const nlohmann::json& v, std::string_view name, double& out, std::string& error);
bool read_enum_index(const nlohmann::json& v, std::span<const std::string_view> texts,
                     std::size_t& index, std::string& error);
void set_record_type_error(const nlohmann::json& v, std::string_view name, std::string& error);
void set_array_too_short(std::size_t index, std::string_view name, std::size_t count,
                         std::string& error);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

template <class T>
concept ReadableInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t> && sizeof(T) <= 8;

template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};

template <class F, class T>
bool read_member(const F& f, const nlohmann::json& v, T& out, std::string& error) {
  return JsonReader<typename F::Member>::read(v, out.*(f.member), error);
}

template <class T>
bool read_record_object(const nlohmann::json& v, T& out, std::string& error) {
  constexpr const auto& def = T::json_record;
  constexpr std::size_t n = std::remove_cvref_t<decltype(def)>::kSize;
  bool seen[n > 0 ? n : 1] = {};
  for (const auto& [key, value] : v.get_ref<const nlohmann::json::object_t&>()) {
    bool matched = false;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(def.fields).key == key
                  ? (matched = true, seen[I] = true,
                     ok = read_member(std::get<I>(def.fields), value, out, error), true)
                  : false) ||
             ...);
    }
    (std::make_index_sequence<n>{});
    if (!matched && def.options.unknown_keys == UnknownKeys::kRefuse) {
      error = unknown_field(key, def.keys);
      return false;
    }
    if (!ok) return false;
  }
  // Absent fields, in declaration order: the first required one decides the message.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((seen[I] ||
             [&] {
               const auto& f = std::get<I>(def.fields);
               using M = typename std::remove_cvref_t<decltype(f)>::Member;
               if (f.flags.has(kDefault)) return true;
               if constexpr (is_optional_v<M>) {
                 out.*(f.member) = std::nullopt;
                 return true;
               } else {
                 error = missing_field(f.key);
                 return false;
               }
             }()) &&
            ...);
  }
  (std::make_index_sequence<n>{});
}

template <class T>
bool read_record_array(const nlohmann::json& v, T& out, std::string& error) {
  constexpr const auto& def = T::json_record;
  constexpr std::size_t n = std::remove_cvref_t<decltype(def)>::kSize;
  const auto& items = v.get_ref<const nlohmann::json::array_t&>();
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ([&] {
      const auto& f = std::get<I>(def.fields);
      if (I < items.size()) return read_member(f, items[I], out, error);
      if (f.flags.has(kDefault)) return true;
      set_array_too_short(I, def.options.name, n, error);
      return false;
    }() && ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return false;
  if (items.size() > n) {
    error = invalid_length(items.size(), "fewer elements in array");
    return false;
  }
  return true;
}

}  // namespace detail

template <>
struct JsonReader<std::string> {
  static bool read(const nlohmann::json& v, std::string& out, std::string& error) {
    return detail::read_string(v, out, error);
  }
};

template <>
struct JsonReader<bool> {
  static bool read(const nlohmann::json& v, bool& out, std::string& error) {
    return detail::read_bool(v, out, error);
  }
};

template <detail::ReadableInteger I>
struct JsonReader<I> {
  static bool read(const nlohmann::json& v, I& out, std::string& error) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t x = 0;
      if (!detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                               detail::integer_name<I>(), x, error)) {
        return false;
      }
      out = static_cast<I>(x);
    } else {
      std::uint64_t x = 0;
      if (!detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>(), x,
                                 error)) {
        return false;
      }
      out = static_cast<I>(x);
    }
    return true;
  }
};

template <>
struct JsonReader<double> {
  static bool read(const nlohmann::json& v, double& out, std::string& error) {
    return detail::read_double(v, "f64", out, error);
  }
};

template <>
struct JsonReader<float> {
  static bool read(const nlohmann::json& v, float& out, std::string& error) {
    double x = 0;
    if (!detail::read_double(v, "f32", x, error)) return false;
    out = static_cast<float>(x);
    return true;
  }
};

template <>
struct JsonReader<nlohmann::json> {
  static bool read(const nlohmann::json& v, nlohmann::json& out, std::string&) {
    out = v;
    return true;
  }
};

template <>
struct JsonReader<nlohmann::ordered_json> {
  static bool read(const nlohmann::json& v, nlohmann::ordered_json& out, std::string&) {
    out = nlohmann::ordered_json(v);
    return true;
  }
};

template <class U>
struct JsonReader<std::optional<U>> {
  static bool read(const nlohmann::json& v, std::optional<U>& out, std::string& error) {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    U value{};
    if (!JsonReader<U>::read(v, value, error)) return false;
    out = std::move(value);
    return true;
  }
};

template <class U, class A>
struct JsonReader<std::vector<U, A>> {
  static bool read(const nlohmann::json& v, std::vector<U, A>& out, std::string& error) {
    if (!v.is_array()) {
      error = invalid_type(v, "a sequence");
      return false;
    }
    const auto& items = v.get_ref<const nlohmann::json::array_t&>();
    out.clear();
    out.reserve(items.size());
    for (const auto& item : items) {
      U value{};
      if (!JsonReader<U>::read(item, value, error)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
};

template <class M>
requires detail::is_string_map<M>::value struct JsonReader<M> {
  static bool read(const nlohmann::json& v, M& out, std::string& error) {
    if (!v.is_object()) {
      error = invalid_type(v, "a map");
      return false;
    }
    out.clear();
    for (const auto& [key, item] : v.get_ref<const nlohmann::json::object_t&>()) {
      typename M::mapped_type value{};
      if (!JsonReader<typename M::mapped_type>::read(item, value, error)) return false;
      out.emplace_hint(out.end(), key, std::move(value));
    }
    return true;
  }
};

template <JsonEnum E>
struct JsonReader<E> {
  static bool read(const nlohmann::json& v, E& out, std::string& error) {
    static constexpr auto texts = json_enum_texts(E{});
    std::size_t index = 0;
    if (!detail::read_enum_index(v, texts, index, error)) return false;
    out = static_cast<E>(index);
    return true;
  }
};

template <JsonRecord T>
struct JsonReader<T> {
  static_assert(keys_unique(T::json_record), "a JSON record declares a key twice");
  static bool read(const nlohmann::json& v, T& out, std::string& error) {
    if (v.is_object()) return detail::read_record_object(v, out, error);
    if (v.is_array() && T::json_record.options.array_form) {
      return detail::read_record_array(v, out, error);
    }
    detail::set_record_type_error(v, T::json_record.options.name, error);
    return false;
  }
};

template <class T>
std::expected<T, std::string> read_json(const nlohmann::json& v) {
  T out{};
  std::string error;
  if (!JsonReader<T>::read(v, out, error)) return std::unexpected(std::move(error));
  return out;
}

template <class T>
std::expected<T, std::string> read_json_text(std::string_view text) {
  auto value = parse_json(text, ParseOptions{.duplicate_keys = DuplicateKeys::kRefuse});
  if (!value) return std::unexpected(std::move(value).error());
  return read_json<T>(*value);
}

template <class T>
Result<T> read_json_text_result(std::string_view text) {
  auto value = read_json_text<T>(text);
  if (!value) return fail(app_error_from_json(value.error()));
  return std::move(*value);
}

}  // namespace qv::json
