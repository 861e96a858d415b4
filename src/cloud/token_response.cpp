/*
 * Reads session answers, error messages and token expiry out of untrusted text without throwing
 * for malformed content. Success bodies go through the record reader, while error bodies are
 * searched leniently, with the cloud function reader falling back to the auth service's reader. A
 * body that cannot be used gives an error or nothing, which callers turn into their own wording.
 */
#include "cloud/token_response.h"

#include <sodium.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::cloud {

namespace {

std::optional<nlohmann::json> parse_object(std::string_view body) {
  auto parsed = json::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The first of `keys` whose value is a string.
std::optional<std::string> first_string(const nlohmann::json& object,
                                        std::initializer_list<const char*> keys) {
  // A key holding a number, null or an object is skipped as if it were absent.
  for (const char* k : keys) {
    auto it = object.find(k);
    if (it != object.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto t = text::trim_white_space(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto r = json::read_json_text<TokenResponse>(body);
  if (!r) return std::unexpected(std::string(kUndecodableBody));
  return std::move(*r);
}

std::optional<std::string> auth_error_message(std::string_view body) {
  auto object = parse_object(body);
  if (!object) return std::nullopt;
  // The key is chosen before trimming, so {"message":" ","msg":"x"} gives nothing: the blank
  // "message" has already won over "msg".
  return trimmed_or_none(first_string(*object, {"message", "msg", "error_description"}));
}

std::optional<std::string> function_error_message(std::string_view body) {
  if (auto object = parse_object(body)) {
    auto error = object->find("error");
    if (error != object->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) {
        // Blank text here is final and does not fall back. When `error` is a plain string or has
        // no string message, the top-level keys are tried instead.
        return trimmed_or_none(message->get<std::string>());
      }
    }
  }
  return auth_error_message(body);
}

std::optional<std::int64_t> jwt_exp_claim(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  // For "aa.bb.cc" `rest` is "bb.cc" and the payload "bb". Without a second dot, `find` gives npos
  // and the whole rest is taken.
  auto payload = rest.substr(0, rest.find('.'));
  if (payload.empty()) return std::nullopt;  // the decoder must not be handed a null buffer
  // Base64 decodes to fewer bytes than it has characters, so a buffer of the encoded length is
  // large enough.
  std::vector<unsigned char> bytes(payload.size());
  std::size_t len = 0;
  // With no ignore list and no end pointer, libsodium fails unless the whole payload is valid, so
  // padding or a stray character gives no claim.
  if (sodium_base642bin(bytes.data(), bytes.size(), payload.data(), payload.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  auto parsed =
      json::parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), len));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto exp = parsed->find("exp");
  if (exp == parsed->end() || !exp->is_number_integer()) return std::nullopt;
  if (exp->is_number_unsigned()) return std::nullopt;  // beyond i64
  return exp->get<std::int64_t>();
}

}  // namespace qv::cloud
