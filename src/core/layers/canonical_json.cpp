/*
 * Turns a JSON value into one fixed text and hashes it, together with an asset id, into a key.
 * write_value walks the value recursively and appends to a single string shared by the whole walk.
 * Spacing, key order and number form all feed the hash, so changing how a value prints changes the
 * keys of documents that hold it.
 */
#include "core/layers/canonical_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "support/digest.h"
#include "support/json_value.h"

namespace qv::core::layers {
namespace {

void write_value(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    // Each integer kind is read with its own getter: 18446744073709551615 is held as unsigned and
    // would come out as -1 through the signed one.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      if (const double d = v.get<double>(); std::isfinite(d)) {
        json::append_float(out, d);
      } else {
        out += "null";  // JSON has no form for these; the parser never makes them
      }
      break;
    case nlohmann::json::value_t::string:
      json::append_quoted(out, v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // std::map orders std::string keys bytewise (char_traits compares as unsigned char).
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        json::append_quoted(out, key);
        out.push_back(':');
        write_value(out, item);
      }
      out.push_back('}');
      break;
    }
    // Binary and discarded values, which have no JSON text, end up here.
    default:
      out += "null";
      break;
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  write_value(out, value);
  return out;
}

std::string workflow_source_key(std::string_view asset_id, const nlohmann::json& document) {
  std::string bytes(asset_id);
  // The zero byte keeps id and document apart. Without it, id "a1" with document 2 and id "a" with
  // document 12 would both hash the bytes "a12".
  bytes.push_back('\0');
  bytes += canonical_json(document);
  return digest::sha256_hex(bytes);
}

}  // namespace qv::core::layers
