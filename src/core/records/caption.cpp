/*
 * Converts understanding answers to titled sections and back, and moves those sections in and out
 * of stored JSON payloads. A fresh answer is read line by line into open sections, which are then
 * finished: empty ones are dropped, known headings are mapped to dimensions and the result is
 * graded. An edit of a stored caption goes through the same finishing step, so both paths follow
 * the same rules for dimensions and status. Heading comparison rests on one normalised form, used
 * for recognising headings as well as for matching dimensions. Readers of stored payloads answer
 * damaged data with absent values instead of errors.
 */
#include "core/records/caption.h"

#include <array>
#include <string_view>

#include "db/row_read.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::records {
namespace {

struct Dimension {
  std::string_view key;
  std::array<std::string_view, 6> headings;  // empty views pad the shorter lists
};

// Order matters: the first dimension with a matching heading wins. The number of entries is also
// what a parse must reach to count as "structured".
constexpr std::array<Dimension, 5> kDimensions = {{
    {"composition", {"构图/ratio", "构图", "ratio", "比例", "画幅", "布局"}},
    {"light", {"光影", "光线", "lighting", "灯光", "照明", ""}},
    {"palette", {"色调", "色彩", "配色", "color", "颜色", ""}},
    {"action", {"主体动作", "人物动作", "动作", "姿态", "行为", ""}},
    {"mood", {"氛围", "情绪", "mood", "atmosphere", "感觉", ""}},
}};

// Decodes one scalar value at `i` of valid UTF-8 and advances `i`.
char32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the sequence length. For "：" (EF BC 9A) it is 3, and the payload bits 0xF,
  // 0x3C and 0x1A combine to U+FF1A.
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // A sequence running past the end is read as a single byte, so the loop below stays inside the
  // view.
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

// Characters that decorate a heading without changing its meaning; dropping them makes "【光影】" and
// "光影" compare equal.
bool is_heading_separator(char32_t c) {
  switch (c) {
    case U'(':
    case U')':
    case U'*':
    case U',':
    case U'/':
    case U':':
    case U'[':
    case U']':
    case U'`':
    case U'、':
    case U'「':
    case U'」':
    case U'【':
    case U'】':
    case U'（':
    case U'）':
    case U'，':
    case U'：':
      return true;
    default:
      return text::is_white_space(c);
  }
}

// Full-width digits do not count here, only '0' to '9'.
bool has_ascii_digit(std::string_view s) {
  for (char c : s) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

std::string_view strip_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view strip_both(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Removes a leading list number: zero or more ASCII digits followed by . ) 、 or ）.
std::string_view strip_list_number(std::string_view c) {
  // The digits are optional but the mark is not: "12、光影" becomes "光影", while "2024年" comes back
  // whole.
  std::size_t i = 0;
  while (i < c.size() && c[i] >= '0' && c[i] <= '9') ++i;
  const auto rest = c.substr(i);
  for (std::string_view mark : {".", ")", "、", "）"}) {
    if (rest.starts_with(mark)) return rest.substr(mark.size());
  }
  return c;
}

std::string_view strip_bold_rest_prefix(std::string_view s) {
  bool again = true;
  // Repeats until a full pass removes nothing, so mixed runs such as "：-" go in whatever order
  // they come. White space ends the run.
  while (again) {
    again = false;
    for (std::string_view mark : {"：", ":", "-", "—", "–"}) {
      if (s.starts_with(mark)) {
        s.remove_prefix(mark.size());
        again = true;
      }
    }
  }
  return s;
}

// A section still collecting body lines; its lines are joined and trimmed only when the whole
// input has been read.
struct OpenSection {
  std::string title;
  std::vector<std::string> lines;
};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The dimension key of a normalised title, if any.
std::optional<std::string_view> dimension_of(std::string_view title) {
  const std::size_t title_len = text::scalar_count(title);
  for (const auto& dim : kDimensions) {
    for (auto heading : dim.headings) {
      // An empty heading would be a prefix of every title, so the padding in "light" would claim
      // titles of up to 8 characters.
      if (heading.empty()) continue;
      // Table headings need normalising too, since "构图/ratio" holds a separator and compares as
      // "构图ratio".
      const std::string k = normalize_caption_heading(heading);
      if (title == k) return dim.key;
      // A title may run up to 8 characters past the heading. "光影氛围" has 4, within 2 + 8, and gives
      // "light", because that entry is tried before "mood".
      if (title.starts_with(k) && title_len <= text::scalar_count(k) + 8) return dim.key;
    }
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) { return text::to_valid_utf8_lossy(s); }

nlohmann::json section_value(const assets::CaptionSection& s) {
  nlohmann::json obj = nlohmann::json::object();
  obj["title"] = lossy(s.title);
  obj["body"] = lossy(s.body);
  // Without an id the key is left out, not written as null.
  if (s.id) obj["id"] = lossy(*s.id);
  return obj;
}

nlohmann::json sections_value(const std::vector<assets::CaptionSection>& sections) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& s : sections) out.push_back(section_value(s));
  return out;
}

nlohmann::json dimensions_value(const std::map<std::string, std::string>& dims) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : dims) out[lossy(k)] = lossy(v);
  return out;
}

// The default nlohmann::json keeps object keys in a sorted map, which gives the ascending key
// order; ordered_json would keep insertion order.
std::string write_sorted(const nlohmann::json& doc) {
  auto text = json::write_compact(doc);
  return text ? std::move(*text) : std::string("{}");  // inputs are repaired, so unreachable
}

// The view of a stored payload that the extras reader takes.
struct StoredCaptionView {
  std::optional<std::vector<assets::CaptionSection>> sections;
  std::optional<std::string> parse_status;
  std::optional<std::map<std::string, std::string>> dimensions;
  static constexpr auto json_record =
      json::record({.name = "CaptionPayload", .array_form = false},
                   json::field("sections", &StoredCaptionView::sections),
                   json::field("parse_status", &StoredCaptionView::parse_status),
                   json::field("dimensions", &StoredCaptionView::dimensions));
};

}  // namespace

std::string normalize_caption_heading(std::string_view input) {
  // Repairing first gives next_scalar the valid UTF-8 it expects.
  const std::string valid = lossy(trim(input));
  std::string kept;
  kept.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const std::size_t start = i;
    const char32_t c = next_scalar(valid, i);
    // Copies the character's original bytes, so nothing has to be encoded again. "【光影 / Lighting】"
    // keeps "光影Lighting", which is lower-cased at the end.
    if (!is_heading_separator(c)) kept.append(valid, start, i - start);
  }
  return text::to_lower(kept);
}

bool is_caption_heading(std::string_view text_in) {
  const std::string n = normalize_caption_heading(text_in);
  // The empty test rejects lines made only of separators, such as "**". The limit counts
  // characters after normalising, so decoration does not use it up.
  return !n.empty() && text::scalar_count(n) <= 16 && !has_ascii_digit(n);
}

std::string clean_caption_title(std::string_view t) {
  t = trim(t);
  t = strip_both(t, '*');
  t = strip_both(t, '`');
  // The second trim handles space inside the marks, as in "** 光影 **".
  return std::string(trim(t));
}

CaptionPayload finish_caption_sections(std::vector<assets::CaptionSection> sections) {
  CaptionPayload out;
  for (auto& s : sections) {
    if (s.body.empty()) continue;
    if (auto key = dimension_of(normalize_caption_heading(s.title))) {
      // try_emplace keeps the first body when two sections map to the same dimension; the later
      // one still stays in the section list. The body is copied here because the section is moved
      // away below.
      out.dimensions.try_emplace(std::string(*key), s.body);
    }
    out.sections.push_back(std::move(s));
  }
  const auto found = out.dimensions.size();
  // With five dimensions known, 5 found is "structured", 1 to 4 is "partial" and 0 is
  // "raw_fallback", however many other sections there are.
  out.parse_status = found == kDimensions.size() ? "structured"
                     : found == 0                ? "raw_fallback"
                                                 : "partial";
  return out;
}

// Each line is tried as a "#" heading, then as a bold heading, then as a short "heading：text"
// line. A line that fits none of them joins the body of the section opened last.
CaptionPayload parse_caption_sections(std::string_view input, const Clock& clock) {
  std::vector<OpenSection> open;
  auto start_section = [&](std::string_view title, std::string_view first_line) {
    OpenSection s{clean_caption_title(title), {}};
    if (!first_line.empty()) s.lines.emplace_back(first_line);
    open.push_back(std::move(s));
  };

  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t end = input.find('\n', pos);
    std::string_view raw =
        input.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Moving pos before the line is examined lets the branches below use continue without stalling
    // the loop.
    pos = end == std::string_view::npos ? input.size() : end + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    const std::string_view line = trim(raw);
    // Only the fence lines themselves are dropped; text between two fences is read like any other.
    if (line.empty() || line.starts_with("```")) continue;

    if (line.starts_with('#')) {
      const auto h = text::trim_start_white_space(strip_leading(line, '#'));
      // A "#" line that fails here gets another chance below. "# 1. 光影：柔光" is refused for its
      // digit, then loses "#" and "1." and opens "光影" with the body "柔光".
      if (!h.empty() && is_caption_heading(h)) {
        start_section(h, {});
        continue;
      }
    }

    std::string_view c = text::trim_start_white_space(strip_leading(line, '#'));
    // The markers include their space, so the "**" of a bold heading is not mistaken for a "*"
    // bullet.
    for (std::string_view marker : {"- ", "+ ", "* ", "\u2022 "}) {
      if (c.starts_with(marker)) {
        // Cuts the marker but leaves its space, which the trim removes together with any further
        // ones.
        c = text::trim_start_white_space(c.substr(marker.size() - 1));
        break;
      }
    }
    c = trim(strip_list_number(c));

    bool handled = false;
    if (!c.empty() && c.starts_with("**")) {
      const auto close = c.find("**", 2);
      if (close != std::string_view::npos) {
        const auto between = c.substr(2, close - 2);
        if (is_caption_heading(between)) {
          // For "- **光影**：柔和", c is now "**光影**：柔和", close is byte 8 and the rest "：柔和" is reduced
          // to "柔和", the first body line.
          const auto rest = trim(strip_bold_rest_prefix(trim(c.substr(close + 2))));
          start_section(between, rest);
          handled = true;
        }
      }
    }
    // The length limit keeps longer prose that happens to contain a colon in the body. Bold
    // headings have no such limit on their line.
    if (!handled && !c.empty() && text::scalar_count(c) <= 30) {
      // The full-width colon is looked for first: "画幅：3:2" splits into "画幅" and "3:2", whereas a
      // split at the ASCII colon would put a digit into the heading and be refused.
      auto colon = c.find("：");
      std::size_t colon_len = std::string_view("：").size();
      if (colon == std::string_view::npos) {
        colon = c.find(':');
        colon_len = 1;
      }
      if (colon != std::string_view::npos && is_caption_heading(c.substr(0, colon))) {
        start_section(c.substr(0, colon), trim(c.substr(colon + colon_len)));
        handled = true;
      }
    }
    // Stores the line with its bullets and numbers, not the stripped c. Text before the first
    // heading is dropped, so an answer without headings yields no sections and "raw_fallback".
    if (!handled && !open.empty()) open.back().lines.emplace_back(line);
  }

  std::vector<assets::CaptionSection> sections;
  sections.reserve(open.size());
  for (auto& s : open) {
    // A heading with nothing under it gets an empty body here and is removed by the finishing
    // step.
    sections.push_back(assets::CaptionSection{
        std::move(s.title), std::string(trim(join_lines(s.lines))), ids::new_ulid(clock)});
  }
  return finish_caption_sections(std::move(sections));
}

nlohmann::ordered_json serialize_caption_sections(
    const std::vector<assets::CaptionSection>& sections) {
  return json::write_json(sections);
}

std::string build_caption_payload(std::string_view text_in, std::string_view instruction,
                                  const std::optional<std::string>& session_id,
                                  std::string_view provider, const CaptionPayload& caption) {
  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = 1;
  doc["text"] = lossy(text_in);
  doc["instruction"] = lossy(instruction);
  // A missing session id is written as an explicit null, so this key is present in each payload
  // built here.
  doc["session_id"] = session_id ? nlohmann::json(lossy(*session_id)) : nlohmann::json(nullptr);
  doc["provider"] = lossy(provider);
  doc["sections"] = sections_value(caption.sections);
  doc["dimensions"] = dimensions_value(caption.dimensions);
  doc["parse_status"] = lossy(caption.parse_status);
  return write_sorted(doc);
}

std::string render_caption_text(const std::vector<assets::CaptionSection>& sections) {
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out += '\n';
    // The line has the bold heading form that parse_caption_sections reads: title "光影" and body
    // "柔和" give "- **光影**：柔和".
    out += "- **";
    out += sections[i].title;
    out += "**：";
    out += sections[i].body;
  }
  return out;
}

Result<std::string> update_caption_sections_blocking(db::Database& db, std::string_view analysis_id,
                                                     std::vector<assets::CaptionSection> sections) {
  struct Row {
    std::string asset_id, kind, payload;
  };
  // Declared outside the block so that the row outlives the connection lock, which ends with the
  // block.
  std::optional<Row> row;
  {
    auto conn = db.lock();
    row = QV_TRY(conn.query_optional(
        "SELECT id, asset_id, kind, payload, provider, created_at FROM analyses WHERE id = ?1",
        [](const db::Statement& st) {
          // Column indexes start at 0 with id, so 1 to 3 are asset_id, kind and payload.
          return Row{st.get_text(1), st.get_text(2), st.get_text(3)};
        },
        analysis_id));
  }
  if (!row) return fail(AppError::other("反推结果不存在"));
  if (row->kind != "caption") return fail(AppError::other("仅反推（caption）结果支持编辑维度"));

  auto parsed = json::parse_json(row->payload);
  if (!parsed || !parsed->is_object()) return fail(AppError::other("原反推结果无法解析，编辑失败"));
  nlohmann::json doc = std::move(*parsed);

  std::vector<assets::CaptionSection> existing;
  if (auto it = doc.find("sections"); it != doc.end() && it->is_array()) {
    auto read = json::read_json<std::vector<assets::CaptionSection>>(*it);
    // If the old sections cannot be read, existing stays empty and the edit goes on; sections sent
    // without an id then get new ones.
    if (read) existing = std::move(*read);
  }
  for (auto& s : sections) {
    if (s.id) continue;
    for (const auto& old : existing) {
      // Titles are compared exactly, not in normalised form, so a renamed section sent without an
      // id gets a fresh one.
      if (old.title == s.title && old.id) {
        s.id = old.id;
        break;
      }
    }
    if (!s.id) s.id = ids::new_ulid(db.clock());
  }

  // Sections whose body was emptied in the edit disappear here, and the dimensions and status are
  // worked out anew from what is left.
  const CaptionPayload finished = finish_caption_sections(std::move(sections));
  // Only these four keys are replaced; the others in the document, such as "instruction" and
  // "provider", keep their stored values.
  doc["sections"] = sections_value(finished.sections);
  doc["dimensions"] = dimensions_value(finished.dimensions);
  doc["parse_status"] = finished.parse_status;
  // Rendered from the finished sections, so the text agrees with the list stored beside it and
  // replaces the earlier text.
  doc["text"] = lossy(render_caption_text(finished.sections));
  const std::string payload = write_sorted(doc);

  {
    auto conn = db.lock();
    QV_TRY(conn.execute("UPDATE analyses SET payload = ?2 WHERE id = ?1", analysis_id, payload));
  }
  return std::move(row->asset_id);
}

// ---- extras ----------------------------------------------------------------------------------

CaptionExtras read_caption_extras(const std::optional<std::string>& payload) {
  if (!payload) return {};
  auto view = json::read_json_text<StoredCaptionView>(*payload);
  if (!view) return {};
  CaptionExtras out;
  // A payload with an empty section array, an empty dimension object and the status "raw_fallback"
  // therefore gives the status alone.
  if (view->sections && !view->sections->empty()) out.sections = std::move(view->sections);
  if (view->dimensions && !view->dimensions->empty()) out.dimensions = std::move(view->dimensions);
  out.parse_status = std::move(view->parse_status);
  return out;
}

Result<assets::AssetWithCaption> map_asset_caption_row(const db::Statement& row) {
  // These two positions must follow the order of kAssetCaptionColumns: the asset columns, then the
  // text, then the payload. For an asset without a caption both subqueries give NULL.
  constexpr int kCaptionCol = assets::kAssetColumnCount;
  constexpr int kCaptionPayloadCol = assets::kAssetColumnCount + 1;
  assets::AssetWithCaption out;
  out.asset = QV_TRY(assets::map_asset_row(row));
  out.caption = QV_TRY(db::read_opt_text(row, kCaptionCol));
  CaptionExtras extras = read_caption_extras(QV_TRY(db::read_opt_text(row, kCaptionPayloadCol)));
  out.sections = std::move(extras.sections);
  out.dimensions = std::move(extras.dimensions);
  out.parse_status = std::move(extras.parse_status);
  return out;
}

std::optional<assets::CaptionSection> annotation_shapes_text(std::string_view payload,
                                                             std::string section_id) {
  auto value = json::parse_json(payload);
  if (!value || !value->is_object()) return std::nullopt;
  const auto shapes = value->find("shapes");
  if (shapes == value->end() || !shapes->is_array()) return std::nullopt;
  std::string body;
  // Tracked apart from body because a token may be an empty string, which still counts as found.
  bool any = false;
  for (const auto& shape : *shapes) {
    if (!shape.is_object()) continue;
    const auto token = shape.find("token");
    // Shapes without a text token are skipped and add no separator: the tokens "A", 5 and "B" give
    // "A；B".
    if (token == shape.end() || !token->is_string()) continue;
    if (any) body += "；";
    body += token->get_ref<const std::string&>();
    any = true;
  }
  if (!any) return std::nullopt;
  return assets::CaptionSection{"标注", std::move(body), std::move(section_id)};
}

std::optional<std::vector<assets::CaptionSection>> section_as_list(
    std::optional<assets::CaptionSection> section) {
  // An absent section stays an absent list and does not become an empty one.
  if (!section) return std::nullopt;
  return std::vector<assets::CaptionSection>{std::move(*section)};
}

}  // namespace qv::core::records
