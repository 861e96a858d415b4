// Reading a record object straight from its JSON text, without building a tree of values: for
// bulk reads of stored records, where the tree costs most of the time.
//
// `read_flat_json_text<T>(text)` gives the T exactly as `read_json_text<T>(text)` reads it, or
// nothing when it cannot tell cheaply: a member it does not read itself is parsed on its own by
// the strict parser and read by its `JsonReader`; a duplicate or unknown key, a key with escapes,
// a text that is not one object, or a member that fails to read gives nothing. Nothing is never an
// answer about the text: the caller then reads it the full way, which decides (and words the
// error). Read directly: strings without escapes, integers without fraction or exponent,
// booleans, null for optionals, enumerations given as their text, and arrays of those.
#pragma once

#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json_read.h"
#include "support/json_record.h"

namespace qv::json {

template <class T>
std::optional<T> read_flat_json_text(std::string_view text);

// ---- implementation -----------------------------------------------------------------------------
namespace flat {

// A cursor over the text. Every scan either consumes its token and returns true, or returns
// false with the position unspecified (the whole read is then abandoned).
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  void skip_whitespace() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
  }
  bool at(char c) const { return i < s.size() && s[i] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i;
    return true;
  }
  bool take_word(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }
};

// A string without escapes, checked as UTF-8; false also when it has an escape.
bool scan_plain_string(Cursor& c, std::string_view& out);
// An integer without sign trouble: "0" or a non-zero digit first, optional '-' (not "-0"), in
// the signed 64-bit range, no fraction or exponent.
bool scan_integer(Cursor& c, std::int64_t& out);
// The text of one value at the cursor (a string, a bracketed value or a scalar up to the next
// ',' '}' ']' or white space), consumed. Not validated: the strict parser does that.
bool scan_value_span(Cursor& c, std::string_view& out);
// The value of `span` parsed strictly, as it would be parsed one level inside an object.
std::optional<nlohmann::json> parse_member_value(std::string_view span);

// Any value: parsed on its own and read by its reader.
template <class M>
bool read_parsed(Cursor& c, M& out) {
  std::string_view span;
  if (!scan_value_span(c, span)) return false;
  auto value = parse_member_value(span);
  if (!value) return false;
  std::string error;
  return JsonReader<M>::read(*value, out, error);
}

template <class M>
struct Scan {
  static bool read(Cursor& c, M& out) { return read_parsed(c, out); }
};

// The direct forms below fall back to the parsed reading for any other form of the value
// (escapes, an enumeration's object form, a float where an integer is wanted, ...).
template <>
struct Scan<std::string> {
  static bool read(Cursor& c, std::string& out) {
    const std::size_t start = c.i;
    std::string_view text;
    if (scan_plain_string(c, text)) {
      out.assign(text);
      return true;
    }
    c.i = start;
    return read_parsed(c, out);
  }
};

template <>
struct Scan<std::int64_t> {
  static bool read(Cursor& c, std::int64_t& out) {
    const std::size_t start = c.i;
    if (scan_integer(c, out)) return true;
    c.i = start;
    return read_parsed(c, out);
  }
};

template <>
struct Scan<bool> {
  static bool read(Cursor& c, bool& out) {
    if (c.take_word("true")) return out = true, true;
    if (c.take_word("false")) return out = false, true;
    return read_parsed(c, out);
  }
};

template <JsonEnum E>
struct Scan<E> {
  static bool read(Cursor& c, E& out) {
    static constexpr auto texts = json_enum_texts(E{});
    const std::size_t start = c.i;
    std::string_view text;
    if (scan_plain_string(c, text)) {
      for (std::size_t k = 0; k < texts.size(); ++k) {
        if (texts[k] == text) return out = static_cast<E>(k), true;
      }
      return false;
    }
    c.i = start;
    return read_parsed(c, out);
  }
};

template <class U>
struct Scan<std::optional<U>> {
  static bool read(Cursor& c, std::optional<U>& out) {
    if (c.take_word("null")) {
      out.reset();
      return true;
    }
    U value{};
    if (!Scan<U>::read(c, value)) return false;
    out = std::move(value);
    return true;
  }
};

template <class U>
struct Scan<std::vector<U>> {
  static bool read(Cursor& c, std::vector<U>& out) {
    if (!c.at('[')) return read_parsed(c, out);
    ++c.i;
    out.clear();
    c.skip_whitespace();
    if (c.take(']')) return true;
    while (true) {
      U value{};
      if (!Scan<U>::read(c, value)) return false;
      out.push_back(std::move(value));
      c.skip_whitespace();
      if (c.take(']')) return true;
      if (!c.take(',')) return false;
      c.skip_whitespace();
    }
  }
};

// The field index of `key`, looked up from `hint` on (members usually come in declaration order);
// the field count when the key is not a field.
template <std::size_t N>
std::size_t field_index(const std::array<std::string_view, N>& keys, std::string_view key,
                        std::size_t hint) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t at = (hint + k) % N;
    if (keys[at] == key) return at;
  }
  return N;
}

// Reads field `index` of T into `out`.
template <class T>
bool read_field(Cursor& c, std::size_t index, T& out) {
  constexpr const auto& def = T::json_record;
  bool ok = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((I == index
                ? (ok = Scan<typename std::remove_cvref_t<decltype(std::get<I>(
                       def.fields))>::Member>::read(c, out.*(std::get<I>(def.fields).member)),
                   true)
                : false) ||
           ...);
  }
  (std::make_index_sequence<std::remove_cvref_t<decltype(def)>::kSize>{});
  return ok;
}

}  // namespace flat

template <class T>
std::optional<T> read_flat_json_text(std::string_view text) {
  static_assert(JsonRecord<T>, "only a record object is read flat");
  constexpr const auto& def = T::json_record;
  constexpr std::size_t n = std::remove_cvref_t<decltype(def)>::kSize;
  flat::Cursor c{text};
  T out{};
  std::bitset<n> seen;
  std::size_t next = 0;
  c.skip_whitespace();
  if (!c.take('{')) return std::nullopt;
  c.skip_whitespace();
  if (!c.take('}')) {
    while (true) {
      std::string_view key;
      if (!flat::scan_plain_string(c, key)) return std::nullopt;
      c.skip_whitespace();
      if (!c.take(':')) return std::nullopt;
      c.skip_whitespace();
      // An unknown key (its duplicates must be refused too) is left to the full reading.
      next = flat::field_index(def.keys, key, next);
      if (next == n || seen.test(next) || !flat::read_field(c, next, out)) return std::nullopt;
      seen.set(next++);
      c.skip_whitespace();
      if (c.take('}')) break;
      if (!c.take(',')) return std::nullopt;
      c.skip_whitespace();
    }
  }
  c.skip_whitespace();
  if (c.i != text.size()) return std::nullopt;
  // Absent fields: a required one leaves the reading to the full way.
  const bool complete = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((seen.test(I) || std::get<I>(def.fields).flags.has(kDefault) ||
             is_optional_v<
                 typename std::remove_cvref_t<decltype(std::get<I>(def.fields))>::Member>)&&...);
  }
  (std::make_index_sequence<n>{});
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace qv::json
