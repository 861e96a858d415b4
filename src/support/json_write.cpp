/*
 * Turns a JSON tree into text in one recursive walk. The compact and pretty entry points differ
 * only in the indent they hand to write_text, which makes a fresh Writer per call and returns
 * either its output or its error text. A failure at any depth stops the walk at once, and the
 * partial output is dropped with the Writer.
 */
#include "support/json_write.h"

#include <charconv>
#include <cstring>

#include "support/json_value.h"

namespace qv::json {
namespace {

// J is nlohmann::json or nlohmann::ordered_json; the member order in the output is simply the
// iteration order of its object type. An instance serves one document, because its results are
// moved out.
template <class J>
class Writer {
 public:
  explicit Writer(int indent) : indent_(indent) {}

  // Appends `v` to out_. On false, error_ holds the reason and out_ ends mid-document, so callers
  // must stop too. `level` is the depth of `v` itself: children go at level + 1 and the closing
  // bracket returns to `level`.
  bool write(const J& v, int level) {
    using value_t = nlohmann::json::value_t;
    switch (v.type()) {
      case value_t::null:
        out_ += "null";
        return true;
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return true;
      case value_t::number_integer:
        append_integer(v.template get<std::int64_t>());
        return true;
      case value_t::number_unsigned:
        append_integer(v.template get<std::uint64_t>());
        return true;
      case value_t::number_float: {
        const double d = v.template get<double>();
        if (std::isfinite(d)) {
          append_float(out_, d);
        } else {
          out_ += "null";
        }
        return true;
      }
      case value_t::string:
        return write_string(v.template get_ref<const std::string&>());
      case value_t::array: {
        const auto& items = v.template get_ref<const typename J::array_t&>();
        out_ += '[';
        bool first = true;
        for (const auto& item : items) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          if (!write(item, level + 1)) return false;
        }
        // Skipped for an empty array, which thus stays "[]". With indent 2 at level 0, [7] becomes
        // "[", a line with two blanks and 7, then "]" on its own line.
        if (!items.empty()) newline(level);
        out_ += ']';
        return true;
      }
      case value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : v.template get_ref<const typename J::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          newline(level + 1);
          if (!write_string(key)) return false;
          out_ += indent_ > 0 ? ": " : ":";
          if (!write(item, level + 1)) return false;
        }
        if (!first) newline(level);
        out_ += '}';
        return true;
      }
      case value_t::binary: {
        const auto& bytes = v.get_binary();
        // Raw text goes out as it stands: it is neither indented to fit a pretty document nor
        // checked for UTF-8.
        if (bytes.has_subtype() && bytes.subtype() == kRawJsonSubtype) {
          out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return true;
        }
        error_ = "a binary value cannot be written as JSON";
        return false;
      }
      case value_t::discarded:
      default:
        error_ = "a discarded value cannot be written as JSON";
        return false;
    }
  }

  std::string take_output() { return std::move(out_); }
  std::string take_error() { return std::move(error_); }

 private:
  template <class I>
  void append_integer(I value) {
    // The longest 64-bit value, "-9223372036854775808", takes 20 characters, so to_chars cannot
    // run out of room and its error code needs no check.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }

  // Serves keys and string values alike, and validates before appending because append_quoted does
  // not. A byte 0xFF at index 3 gives "invalid UTF-8 byte at index 3: 0xFF".
  bool write_string(const std::string& text) {
    const auto bad = first_invalid_utf8(text);
    if (bad != std::string_view::npos) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(text[bad]);
      error_ = "invalid UTF-8 byte at index " + std::to_string(bad) + ": 0x" + kHex[byte >> 4] +
               kHex[byte & 0xF];
      return false;
    }
    append_quoted(out_, text);
    return true;
  }

  // Does nothing in compact mode, so write can call it unconditionally. Level 2 with indent 2
  // gives a line feed and four blanks.
  void newline(int level) {
    if (indent_ == 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level * indent_), ' ');
  }

  int indent_;
  std::string out_;
  std::string error_;
};

template <class J>
std::expected<std::string, std::string> write_text(const J& value, int indent) {
  Writer<J> writer(indent);
  if (!writer.write(value, 0)) return std::unexpected(writer.take_error());
  return writer.take_output();
}

}  // namespace

nlohmann::ordered_json raw_json(std::string_view text) {
  // One block copy, without zero-filling first: a raw reply can be megabytes.
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  nlohmann::ordered_json::binary_t::container_type bytes(first, first + text.size());
  return nlohmann::ordered_json::binary(std::move(bytes), kRawJsonSubtype);
}

// A binary value of another subtype falls through to write_compact, which refuses it, and so ends
// as "null".
std::string raw_json_text(const nlohmann::ordered_json& value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    if (bytes.has_subtype() && bytes.subtype() == kRawJsonSubtype) {
      return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  return write_compact(value).value_or("null");
}

std::expected<std::string, std::string> write_compact(const nlohmann::json& value) {
  return write_text(value, 0);
}

std::expected<std::string, std::string> write_compact(const nlohmann::ordered_json& value) {
  return write_text(value, 0);
}

std::expected<std::string, std::string> write_pretty(const nlohmann::json& value) {
  return write_text(value, 2);
}

std::expected<std::string, std::string> write_pretty(const nlohmann::ordered_json& value) {
  return write_text(value, 2);
}

namespace detail {

// Goes through the float's own shortest decimal text: 0.2f prints as "0.2", which reads back as
// the double 0.2, where a plain cast would keep the float's rounding error. Values that are not
// finite skip this and are written as null later.
double widen_float(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

}  // namespace detail
}  // namespace qv::json
