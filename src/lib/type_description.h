// A run-time description of the JSON shape of a C++ value type, built from the same declarations
// the reader and writer use (json_record.h): records by their field lists, enumerations by their
// texts. The command rows keep one for their arguments and one for their reply, so the pages'
// typed client can be written from them. Included by the command files and the generator only.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/json_record.h"
#include "support/json_write.h"

namespace qv::lib {

struct TypeDesc;

struct FieldDesc {
  std::string_view key;
  const TypeDesc* type;
  bool defaulted;        // an absent key keeps the member's default
  bool omit_when_empty;  // the writer leaves an empty member out
};

// One action of a routed record: what its data member holds and what the action answers.
struct ActionDesc {
  std::string_view name;
  const TypeDesc* data;
  const TypeDesc* reply;
};

struct TypeDesc {
  enum class Kind {
    kString,
    kNumber,
    kBoolean,
    kNull,
    kAny,       // any JSON value
    kOptional,  // element or null
    kArray,     // of element
    kMap,       // string keys to element
    kRecord,
    kEnum,
    kRawArgs,  // the call's arguments as they came (a JSON value or bytes)
    kBytes,    // raw bytes, which the page receives as an ArrayBuffer
    kActions,  // a record whose text member `action_key` picks one of `actions`
  };
  Kind kind = Kind::kAny;
  std::string_view name;  // a record's or enumeration's name, else empty
  const TypeDesc* element = nullptr;
  std::vector<FieldDesc> fields;
  std::vector<std::string_view> texts;
  // kActions: the member naming the action, the member carrying its data, and the actions.
  std::string_view action_key;
  std::string_view data_key;
  std::vector<ActionDesc> actions;

  static TypeDesc of(Kind kind, std::string_view name = {}, const TypeDesc* element = nullptr) {
    TypeDesc d;
    d.kind = kind;
    d.name = name;
    d.element = element;
    return d;
  }
};

// A reply whose JSON text a dedicated writer produced, described as the record T it writes. The
// text goes to the transport as it is, by move: a large library's is tens of megabytes, and each
// copy costs its time in fresh pages. The text must be one valid JSON value; nothing checks it.
template <class T>
struct RawReply {
  std::string text;

  explicit RawReply(std::string written) : text(std::move(written)) {}
  // From a value made with json::raw_json (or any value, written compact).
  explicit RawReply(const nlohmann::ordered_json& value) : text(json::raw_json_text(value)) {}
};

// The arguments of a command that reads them itself from CallContext::raw_args().
struct RawArgs {};

// The reply of a row that answers with raw bytes itself (Reply::resolve_bytes).
struct BytesReply {};

// The arguments of a command that takes none.
struct NoArgs {
  static constexpr auto json_record = json::record({.name = "NoArgs"});
};

// A name for an enumeration in the generated types, found by argument-dependent lookup:
//   constexpr std::string_view json_enum_name(DeleteMode) { return "DeleteMode"; }
template <class E>
concept NamedJsonEnum = json::JsonEnum<E> && requires(E e) {
  { json_enum_name(e) } -> std::convertible_to<std::string_view>;
};

template <class T>
const TypeDesc* describe();

// For a type written by a hand-made json::JsonWriter rather than a declared record: a
// specialisation provides `static TypeDesc make();`, visible wherever the type is described.
template <class T>
struct Describer;

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};
template <class T>
struct is_raw_reply : std::false_type {};
template <class T>
struct is_raw_reply<RawReply<T>> : std::true_type {
  using record = T;
};

template <class T>
TypeDesc record_desc() {
  auto d = TypeDesc::of(TypeDesc::Kind::kRecord, T::json_record.options.name);
  std::apply(
      [&](const auto&... f) {
        (d.fields.push_back(
             FieldDesc{f.key, describe<typename std::remove_cvref_t<decltype(f)>::Member>(),
                       f.flags.has(json::kDefault), f.flags.has(json::kOmitWhenEmpty)}),
         ...);
      },
      T::json_record.fields);
  return d;
}

template <class T>
TypeDesc make_desc() {
  using K = TypeDesc::Kind;
  if constexpr (requires { Describer<T>::make(); }) {
    return Describer<T>::make();
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return TypeDesc::of(K::kString);
  } else if constexpr (std::is_same_v<T, bool>) {
    return TypeDesc::of(K::kBoolean);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return TypeDesc::of(K::kNumber);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return TypeDesc::of(K::kNull);
  } else if constexpr (std::is_same_v<T, nlohmann::json> ||
                       std::is_same_v<T, nlohmann::ordered_json>) {
    return TypeDesc::of(K::kAny);
  } else if constexpr (std::is_same_v<T, RawArgs>) {
    return TypeDesc::of(K::kRawArgs);
  } else if constexpr (std::is_same_v<T, BytesReply>) {
    return TypeDesc::of(K::kBytes);
  } else if constexpr (is_raw_reply<T>::value) {
    return *describe<typename is_raw_reply<T>::record>();
  } else if constexpr (json::is_optional_v<T>) {
    return TypeDesc::of(K::kOptional, {}, describe<typename T::value_type>());
  } else if constexpr (is_vector<T>::value) {
    return TypeDesc::of(K::kArray, {}, describe<typename T::value_type>());
  } else if constexpr (is_string_map<T>::value) {
    return TypeDesc::of(K::kMap, {}, describe<typename T::mapped_type>());
  } else if constexpr (json::JsonEnum<T>) {
    auto d = TypeDesc::of(K::kEnum);
    if constexpr (NamedJsonEnum<T>) d.name = json_enum_name(T{});
    for (auto text : json_enum_texts(T{})) d.texts.push_back(text);
    return d;
  } else if constexpr (json::JsonRecord<T>) {
    return record_desc<T>();
  } else {
    static_assert(sizeof(T) == 0, "no JSON description for this type");
  }
}

}  // namespace detail

// The description of a record that routes on its text member `action_key` to one of `actions`,
// each reading its data from the member `data_key`: for a Describer of such a record, so the
// pages see each action's data and reply rather than one loose record. `name` names the table.
template <class Args>
TypeDesc describe_actions(std::string_view name, std::string_view action_key,
                          std::string_view data_key, std::vector<ActionDesc> actions) {
  TypeDesc d = detail::record_desc<Args>();
  d.kind = TypeDesc::Kind::kActions;
  d.name = name;
  d.action_key = action_key;
  d.data_key = data_key;
  d.actions = std::move(actions);
  return d;
}

// One description per type, shared by every place that names it. Built on first use in two
// steps, so a record that contains itself refers to its own (still filling) description. Not
// for concurrent use: the generator and tests ask from one thread.
template <class T>
const TypeDesc* describe() {
  static TypeDesc desc;
  static bool started = false;
  if (!started) {
    started = true;
    desc = detail::make_desc<T>();
  }
  return &desc;
}

}  // namespace qv::lib
