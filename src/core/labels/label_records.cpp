#include "core/labels/label_records.h"

#include "support/json_read.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::labels {
namespace {

constexpr std::string_view kBadName = "标签需为 1–40 个字符，不能包含换行";

bool has_control_character(std::string_view text) {
  // C0 and DEL are single bytes; C1 (U+0080..U+009F) is C2 80..C2 9F. A byte of a longer
  // sequence is never below 0x80, so no other sequence can look like one of these.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> normalize_label_name(std::string_view name) {
  std::string_view rest = text::trim_white_space(name);
  // " # #x" would otherwise keep a leading '#' after one pass and read back as "x" next time,
  // renaming the label when it is saved again under the name it shows.
  while (!rest.empty() && rest.front() == '#') {
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    rest = text::trim_white_space(rest);
  }
  const std::size_t n = text::scalar_count(rest);
  if (n < 1 || n > 40 || has_control_character(rest)) {
    return fail(AppError::other(std::string(kBadName)));
  }
  return std::string(rest);
}

std::string write_label_provenance(const LabelProvenance& provenance) {
  // Every member is a string or an integer: the writer fails only on invalid UTF-8, which the
  // database's text and the name rule never hand in; such a text would be repaired, not lost.
  auto text = json::write_json_text(provenance);
  if (text) return std::move(*text);
  LabelProvenance repaired = provenance;
  for (auto* s :
       {&repaired.asset_id, &repaired.asset_name, &repaired.reason, &repaired.preview_hash}) {
    if (*s) *s = text::to_valid_utf8_lossy(**s);
  }
  repaired.kind = text::to_valid_utf8_lossy(repaired.kind);
  return json::write_json_text(repaired).value_or("null");
}

Result<LabelProvenance> parse_label_provenance(std::string_view text) {
  auto read = json::read_json_text<LabelProvenance>(text);
  if (!read) return fail(AppError::other(std::move(read).error()));
  return std::move(*read);
}

}  // namespace qv::core::labels
