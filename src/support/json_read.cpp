/*
 * Builds the reader's message texts and does the run-time checks behind the header's templates.
 * The readers in `detail` look at the stored kind first and then, where there is one, at the
 * range: a wrong kind is an invalid type, a number out of range an invalid value. They return true
 * with the result set, or false with `error` set. The two helpers at the end only fill in `error`
 * and leave the returning to the record templates.
 */
#include "support/json_read.h"

#include "support/json_value.h"

namespace qv::json {

// An empty list would give a bare "one of ", so `unknown_field` and `unknown_variant` test for it
// before calling.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
    return out;
  }
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return out;
  }
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += describe_value(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return invalid_value_text(describe_value(found), expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view key) {
  std::string out = "missing field `";
  out += key;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view key) {
  std::string out = "duplicate field `";
  out += key;
  out += '`';
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  std::string out = "unknown field `";
  out += key;
  // With the keys `id` and `note`, key `x` gives "unknown field `x`, expected `id` or `note`".
  out += keys.empty() ? "`, there are no fields" : "`, expected " + one_of(keys);
  return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> texts) {
  std::string out = "unknown variant `";
  out += variant;
  out += texts.empty() ? "`, there are no variants" : "`, expected " + one_of(texts);
  return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(n);
  out += ", expected ";
  out += expected;
  return out;
}

std::string struct_with_elements(std::string_view name, std::size_t count) {
  std::string out = "struct ";
  out += name;
  out += " with ";
  out += std::to_string(count);
  // Only 1 takes the singular; 0 gives "0 elements".
  out += count == 1 ? " element" : " elements";
  return out;
}

namespace detail {

bool read_string(const nlohmann::json& v, std::string& out, std::string& error) {
  // The kind must be tested before `get_ref`, which throws on a mismatch.
  if (!v.is_string()) {
    error = invalid_type(v, "a string");
    return false;
  }
  out = v.get_ref<const std::string&>();
  return true;
}

bool read_bool(const nlohmann::json& v, bool& out, std::string& error) {
  if (!v.is_boolean()) {
    error = invalid_type(v, "a boolean");
    return false;
  }
  out = v.get<bool>();
  return true;
}

// `min` and `max` are the limits of the target type, widened to 64 bits, so the caller can narrow
// `out` without loss. For i8, a stored 200 fails with "invalid value: integer `200`, expected i8".
bool read_signed(const nlohmann::json& v, std::int64_t min, std::int64_t max, std::string_view name,
                 std::int64_t& out, std::string& error) {
  // `is_number_integer` is true for the unsigned kind as well, hence the second test.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto x = v.get<std::int64_t>();
    if (x < min || x > max) {
      error = invalid_value(v, name);
      return false;
    }
    out = x;
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    // Only the upper limit matters here: an unsigned value cannot lie below a signed type's
    // minimum. The cast of `max` needs it to be non-negative.
    if (x > static_cast<std::uint64_t>(max)) {
      error = invalid_value(v, name);
      return false;
    }
    out = static_cast<std::int64_t>(x);
    return true;
  }
  error = invalid_type(v, name);
  return false;
}

bool read_unsigned(const nlohmann::json& v, std::uint64_t max, std::string_view name,
                   std::uint64_t& out, std::string& error) {
  if (v.is_number_unsigned()) {
    const auto x = v.get<std::uint64_t>();
    if (x > max) {
      error = invalid_value(v, name);
      return false;
    }
    out = x;
    return true;
  }
  // Only the signed kind gets here. The parser stores every integer that fits a signed 64-bit
  // value that way, so ordinary positive numbers take this path.
  if (v.is_number_integer()) {
    const auto x = v.get<std::int64_t>();
    // The sign is tested before the cast: -1 would turn into 2^64-1 and pass as a u64.
    if (x < 0 || static_cast<std::uint64_t>(x) > max) {
      error = invalid_value(v, name);
      return false;
    }
    out = static_cast<std::uint64_t>(x);
    return true;
  }
  error = invalid_type(v, name);
  return false;
}

// Integers are accepted too; beyond 2^53 the conversion may round to a neighbouring double.
bool read_double(const nlohmann::json& v, std::string_view name, double& out, std::string& error) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_float:
      out = v.get<double>();
      return true;
    case nlohmann::json::value_t::number_integer:
      out = static_cast<double>(v.get<std::int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out = static_cast<double>(v.get<std::uint64_t>());
      return true;
    default:
      error = invalid_type(v, name);
      return false;
  }
}

// `index` is the position in `texts`, which the caller casts straight to the enumeration, so the
// table order must match the values. It may already be set when the call fails on the object form,
// so use it only after true.
bool read_enum_index(const nlohmann::json& v, std::span<const std::string_view> texts,
                     std::size_t& index, std::string& error) {
  const auto find = [&](std::string_view text) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == text) {
        index = i;
        return true;
      }
    }
    error = unknown_variant(text, texts);
    return false;
  };
  if (v.is_string()) return find(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) {
      error = invalid_value_text("map", "map with a single key");
      return false;
    }
    const auto& only = *v.get_ref<const nlohmann::json::object_t&>().begin();
    // The key is looked up before its value is checked, so an unknown text is reported even when
    // the value is wrong too.
    if (!find(only.first)) return false;
    // {"canvas": 1} fails here with "invalid type: integer `1`, expected unit".
    if (!only.second.is_null()) {
      error = invalid_type(only.second, "unit");
      return false;
    }
    return true;
  }
  error = invalid_type(v, "string or map");
  return false;
}

void set_record_type_error(const nlohmann::json& v, std::string_view name, std::string& error) {
  error = invalid_type(v, "struct " + std::string(name));
}

// `index` is the position of the first required field without an element, which can exceed the
// array's length. With three fields, the second defaulted, an array of one element gives "invalid
// length 2, expected struct R with 3 elements".
void set_array_too_short(std::size_t index, std::string_view name, std::size_t count,
                         std::string& error) {
  error = invalid_length(index, struct_with_elements(name, count));
}

}  // namespace detail
}  // namespace qv::json
