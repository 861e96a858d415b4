// The label records and the label name rule: what every part that lists, sends, stores or imports
// labels shares, without the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::labels {

// The tag a video-replication source carries; it never leaves such an asset.
inline constexpr std::string_view kProtectedTagName = "#ai生成";

// How a label came into being. `kind` is "cloud", "local" or "library" when this program writes
// it; readers accept any text.
struct LabelProvenance {
  std::string kind;
  std::optional<std::string> asset_id;
  std::optional<std::string> asset_name;
  std::optional<std::string> reason;
  std::int64_t created_at = 0;  // seconds since the Unix epoch
  std::optional<std::string> preview_hash;
  static constexpr auto json_record =
      json::record({.name = "LabelProvenance"}, json::field("kind", &LabelProvenance::kind),
                   json::field("asset_id", &LabelProvenance::asset_id),
                   json::field("asset_name", &LabelProvenance::asset_name),
                   json::field("reason", &LabelProvenance::reason),
                   json::field("created_at", &LabelProvenance::created_at),
                   json::field("preview_hash", &LabelProvenance::preview_hash));
  friend bool operator==(const LabelProvenance&, const LabelProvenance&) = default;
};

struct Label {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = true;
  std::int64_t count = 0;  // asset_tags rows of the label, whatever their origin
  bool has_examples = false;
  std::optional<std::string> dimension;
  std::optional<LabelProvenance> provenance;
  static constexpr auto json_record = json::record(
      {.name = "Label"}, json::field("id", &Label::id), json::field("name", &Label::name),
      json::field("description", &Label::description), json::field("enabled", &Label::enabled),
      json::field("count", &Label::count), json::field("has_examples", &Label::has_examples),
      json::field("dimension", &Label::dimension), json::field("provenance", &Label::provenance));
  friend bool operator==(const Label&, const Label&) = default;
};

// The name as stored: Unicode white space trimmed, leading '#' removed, trimmed again (repeated
// until neither is left, so a stored name always reads back as itself). Fails with Other
// "标签需为 1–40 个字符，不能包含换行" when the result is empty, longer than 40 scalar values or
// holds a code point below 32 or from 127 to 159.
Result<std::string> normalize_label_name(std::string_view name);

// Compact JSON object of the six members in declaration order, absent ones as null.
std::string write_label_provenance(const LabelProvenance& provenance);
// An object (any key order, unknown keys ignored, a key given twice refused) or an array of the
// six values; `kind` must be a string and `created_at` an integer. Fails with the reader's text.
Result<LabelProvenance> parse_label_provenance(std::string_view text);

}  // namespace qv::core::labels
