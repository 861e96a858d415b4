/*
 * Builds the capsule of a confirmed visual profile and converts capsules to and from JSON. The
 * hash is taken over a canonical text with sorted keys and fixed escaping, so equal content gives
 * equal hashes however the JSON was put together. Any change to that text, even in white space or
 * key order, changes the hash of every capsule.
 */
#include "core/visual_profile/capsule.h"

#include <array>

#include "core/visual_profile/profile_store.h"
#include "support/digest.h"
#include "support/json_read.h"
#include "support/json_value.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

void append_canonical_text(std::string& out, const std::string& text) {
  if (text::is_valid_utf8(text)) {
    json::append_quoted(out, text);
  } else {
    json::append_quoted(out, text::to_valid_utf8_lossy(text));
  }
}

// Writes the value recursively into one growing string. Arrays keep their order, so only object
// members are sorted.
void append_canonical(std::string& out, const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      // nlohmann::json keeps members in std::map order: byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_canonical_text(out, key);
        out += ':';
        append_canonical(out, item);
      }
      out += '}';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_canonical(out, item);
      }
      out += ']';
      return;
    }
    case value_t::string:
      append_canonical_text(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null as the JSON writer writes them; other kinds cannot occur in
      // a parsed value.
      out += json::write_compact(v).value_or("null");
      return;
  }
}

// Rules stay in list order, so the same rules in another order give another hash.
nlohmann::json rules_value(const std::vector<VisualRuleValue>& rules) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rules) {
    out.push_back({{"category", r.category}, {"value", r.value}, {"polarity", r.polarity}});
  }
  return out;
}

std::string trimmed(std::string_view text) { return std::string(text::trim_white_space(text)); }

}  // namespace

std::optional<VisualProfileCapsule> read_capsule_value(const nlohmann::json& value) {
  auto capsule = json::read_json<VisualProfileCapsule>(value);
  if (!capsule) return std::nullopt;
  return std::move(*capsule);
}

nlohmann::ordered_json capsule_json(const VisualProfileCapsule& capsule) {
  return json::write_json(capsule);
}

nlohmann::json write_visual_profile_capsule(const VisualProfileCapsule& capsule) {
  return nlohmann::json(json::write_json(capsule));
}

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string capsule_hash(const VisualProfileCapsule& c) {
  // `hash` is left out because it holds the result. The order of the lines here does not matter:
  // the map sorts them, so the text begins with "avoid" and ends with "version".
  const nlohmann::json hashed = {
      {"schemaVersion", c.schema_version},
      {"profileId", c.profile_id},
      {"version", c.version},
      {"sourceScopeHash", c.source_scope_hash},
      {"summary", c.summary},
      {"must", rules_value(c.must)},
      {"prefer", rules_value(c.prefer)},
      {"avoid", rules_value(c.avoid)},
      {"contentThemes", c.content_themes},
  };
  const std::string text = canonical_json(hashed);
  return digest::sha256_hex(text);
}

Result<VisualProfileCapsule> load_confirmed_visual_profile_capsule(db::Database& db,
                                                                   std::string_view profile_id) {
  auto conn = db.lock();
  // A capsule carries the rules and themes alone; the evidence lists are not read for it.
  auto detail = QV_TRY(load_visual_profile_rules(conn, profile_id));
  // Checked before anything is copied, so an unconfirmed profile never yields a partly filled
  // capsule.
  if (detail.profile.status != "confirmed") {
    return fail(AppError::other("只有已确认的视觉设定可以用于生成"));
  }
  VisualProfileCapsule c;
  c.schema_version = 1;
  c.profile_id = detail.profile.id;
  c.version = detail.profile.version;
  c.source_scope_hash = detail.source_scope_hash;
  c.summary = detail.profile.summary;
  // One pass over the rules for each polarity. For avoid A, must B, avoid C this gives must = [B]
  // and avoid = [A, C]. A rule with any other polarity lands in no list.
  for (const auto& [list, polarity] :
       {std::pair{&c.must, "must"}, std::pair{&c.prefer, "prefer"}, std::pair{&c.avoid, "avoid"}}) {
    for (const auto& rule : detail.rules) {
      if (rule.polarity == polarity)
        list->push_back({rule.category, trimmed(rule.value), polarity});
    }
  }
  for (const auto& theme : detail.content_themes) {
    // Themes that are blank after trimming are dropped, whereas a rule is kept even if its trimmed
    // text is empty.
    if (auto t = trimmed(theme.value); !t.empty()) c.content_themes.push_back(std::move(t));
  }
  // Must stay last, since it covers every field set above.
  c.hash = capsule_hash(c);
  return c;
}

}  // namespace qv::core::visual_profile
