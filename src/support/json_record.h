// Declaring a JSON record or enumeration once, for both the reader (json_read.h) and the
// writer (json_write.h).
//
// A record is a struct with a static member `json_record` built by `record(...)`:
//
//   struct NewCreativeThread {
//     std::string id;
//     std::string project_id;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//     static constexpr auto json_record = qv::json::record(
//         {.name = "NewCreativeThread"},
//         qv::json::field("id", &NewCreativeThread::id),
//         qv::json::field("projectId", &NewCreativeThread::project_id),
//         qv::json::field("note", &NewCreativeThread::note),
//         qv::json::field("tags", &NewCreativeThread::tags, qv::json::kDefault));
//   };
//
// The order of the fields is the declaration order: the order of the written members, of the
// positional (array) form, of the missing-field checks and of the key lists in messages.
//
// Presence follows from the member's type and the flags:
//   - a `std::optional<U>` member is optional: a missing key and null both give no value; in the
//     array form its element must still be there (null for none);
//   - any other member is required: a missing key is "missing field `k`";
//   - `kDefault` makes a missing key (and an array that ends before the field) keep the member's
//     default value: an empty list, no value, or its default member initialiser. null is still
//     read by the member's type, so a defaulted list refuses null.
//   - `kOmitWhenEmpty` affects only writing: the member is left out when it is an empty optional,
//     an empty container or an empty string.
//
// An enumeration is an enum whose values are 0, 1, 2, ... in declaration order, with a function
// `json_enum_texts(E)` found by argument-dependent lookup that returns its texts in that order:
//
//   enum class CanvasViewMode { kCanvas, kTimeline };
//   constexpr auto json_enum_texts(CanvasViewMode) {
//     return std::array<std::string_view, 2>{"canvas", "timeline"};
//   }
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qv::json {

struct FieldFlags {
  unsigned bits = 0;
  constexpr bool has(FieldFlags f) const { return (bits & f.bits) == f.bits && f.bits != 0; }
  friend constexpr FieldFlags operator|(FieldFlags a, FieldFlags b) { return {a.bits | b.bits}; }
};
// Absent key (or array ended before the field) keeps the member's default value.
inline constexpr FieldFlags kDefault{1u << 0};
// The writer leaves the member out when it is an empty optional or an empty container.
inline constexpr FieldFlags kOmitWhenEmpty{1u << 1};

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  FieldFlags flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, FieldFlags flags = {}) {
  return Field<T, M>{key, member, flags};
}

enum class UnknownKeys { kIgnore, kRefuse };

struct RecordOptions {
  // The record's name in "struct <name>" of the messages.
  std::string_view name;
  // Keys that are not fields: skipped without looking at the value, or refused with
  // "unknown field `k`, expected ...".
  UnknownKeys unknown_keys = UnknownKeys::kIgnore;
  // Whether a JSON array of the field values in declaration order is accepted.
  bool array_form = true;
};

template <class... Fields>
struct RecordDef {
  static constexpr std::size_t kSize = sizeof...(Fields);
  RecordOptions options;
  std::tuple<Fields...> fields;
  std::array<std::string_view, sizeof...(Fields)> keys;
};

template <class... Fields>
constexpr RecordDef<Fields...> record(RecordOptions options, Fields... fields) {
  return RecordDef<Fields...>{options, std::tuple<Fields...>{fields...}, {fields.key...}};
}

template <class T>
concept JsonRecord = requires {
  T::json_record.options;
};

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires(E e) {
  json_enum_texts(e);
};

template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// The text of an enumeration value, or an empty view for a value outside the table.
template <JsonEnum E>
constexpr std::string_view enum_text(E value) {
  constexpr auto texts = json_enum_texts(E{});
  const auto index = static_cast<std::size_t>(value);
  return index < texts.size() ? texts[index] : std::string_view{};
}

// The value whose text is exactly `text` (case-sensitive, no trimming), if any.
template <JsonEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  constexpr auto texts = json_enum_texts(E{});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// True when no key of the record is declared twice; the reader checks it at compile time.
template <class Def>
constexpr bool keys_unique(const Def& def) {
  for (std::size_t i = 0; i < def.keys.size(); ++i) {
    for (std::size_t j = i + 1; j < def.keys.size(); ++j) {
      if (def.keys[i] == def.keys[j]) return false;
    }
  }
  return true;
}

}  // namespace qv::json
