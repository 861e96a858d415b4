/*
 * Lists the installed font families through fontconfig and finds their PostScript names in the
 * font files' name tables, loaded through FreeType. A lookup goes from the family name to the best
 * match, then to its file and face index, the raw name table and the name parsed from it. A step
 * that comes up empty leaves that family out of the result and does not fail the request. The C
 * objects sit in owning pointers, so early returns free them.
 */
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <algorithm>
#include <memory>
#include <set>

#include "support/unicode.h"

namespace qv::platform {
namespace {

// The first two limits are inclusive and the third is not: 17 families of 256 bytes pass, a table
// of 1048576 bytes does not.
constexpr std::size_t kMaxRequestedFamilies = 17;
constexpr std::size_t kMaxFamilyBytes = 256;
constexpr FT_ULong kMaxNameTable = 1'048'576;

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ObjectSetFree {
  void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// A configuration of our own per call: fontconfig's shared default is not safe to build from
// several threads at once.
Config load_config() { return Config(FcInitLoadConfigAndFonts()); }

// Does no bounds check: the caller must know that at + 1 is inside `t`.
std::uint16_t be16(std::span<const std::uint8_t> t, std::size_t at) {
  return static_cast<std::uint16_t>((t[at] << 8) | t[at + 1]);
}

std::optional<std::string> utf16be_to_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;  // an odd last byte is dropped
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = be16(bytes, 2 * i);
    // The units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F 98
    // 80. A surrogate without its partner fails the whole string.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char32_t low = be16(bytes, 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The file and face index of the family's regular upright face, when fontconfig's best match
// is of that very family.
std::optional<std::pair<std::string, int>> regular_face(FcConfig* config,
                                                        const std::string& family) {
  Pattern pattern(FcPatternCreate());
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern.get(), FC_SLANT, FC_SLANT_ROMAN);
  // fontconfig expects both substitutions before a match: first the configured rules, then
  // defaults for what is still unset.
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(config, pattern.get(), &result));
  if (!match) return std::nullopt;
  bool same_family = false;
  FcChar8* name = nullptr;
  // FcFontMatch gives its nearest font even for an unknown family, so the names are checked. A
  // font may carry several, for instance one per language; one that is equal byte for byte is
  // enough.
  for (int i = 0; FcPatternGetString(match.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i) {
    if (family == reinterpret_cast<const char*>(name)) same_family = true;
  }
  FcChar8* file = nullptr;
  int index = 0;
  if (!same_family || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) {
    return std::nullopt;
  }
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
  // `file` points into `match`, so it is copied before the pattern is freed on return.
  return std::pair{std::string(reinterpret_cast<const char*>(file)), index};
}

std::optional<std::vector<std::uint8_t>> name_table_of(const std::string& file, int index) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return std::nullopt;
  std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> lib(library, &FT_Done_FreeType);
  FT_Face face = nullptr;
  if (FT_New_Face(library, file.c_str(), index, &face) != 0) return std::nullopt;
  // Declared after `lib` so that it is released first: FT_Done_FreeType also frees faces still
  // open, and closing one after that would free it twice.
  std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> owned(face, &FT_Done_Face);
  FT_ULong length = 0;
  // A null buffer with length 0 asks only for the size, so the limit applies before the table's
  // memory is allocated.
  if (FT_Load_Sfnt_Table(face, TTAG_name, 0, nullptr, &length) != 0 || length >= kMaxNameTable) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> table(length);
  FT_ULong read = length;
  // A length of 0 would make this a size query again, so an empty table is returned without a
  // second call.
  if (length > 0 && FT_Load_Sfnt_Table(face, TTAG_name, 0, table.data(), &read) != 0) {
    return std::nullopt;
  }
  if (read != length) table.clear();
  return table;
}

}  // namespace

Result<std::vector<std::string>> enumerate_font_families() {
  Config config = load_config();
  if (!config) return fail(AppError::other("无法读取系统字体"));
  Pattern pattern(FcPatternCreate());
  std::unique_ptr<FcObjectSet, ObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
  if (!pattern || !objects) return fail(AppError::other("无法读取系统字体"));
  std::unique_ptr<FcFontSet, FontSetFree> fonts(
      FcFontList(config.get(), pattern.get(), objects.get()));
  if (!fonts) return fail(AppError::other("无法读取系统字体"));
  // The set drops duplicates and sorts by bytes; font_postscript_names relies on that order for
  // its binary search.
  std::set<std::string> families;
  for (int f = 0; f < fonts->nfont; ++f) {
    FcChar8* name = nullptr;
    for (int i = 0; FcPatternGetString(fonts->fonts[f], FC_FAMILY, i, &name) == FcResultMatch;
         ++i) {
      std::string family(reinterpret_cast<const char*>(name));
      if (family.empty() || family.starts_with('@')) continue;
      families.insert(std::move(family));
    }
  }
  return std::vector<std::string>(families.begin(), families.end());
}

std::optional<std::vector<std::uint8_t>> font_name_table(const std::string& family) {
  Config config = load_config();
  if (!config) return std::nullopt;
  auto face = regular_face(config.get(), family);
  if (!face) return std::nullopt;
  return name_table_of(face->first, face->second);
}

std::optional<std::string> postscript_name_from_table(std::span<const std::uint8_t> table) {
  if (table.size() <= 5) return std::nullopt;
  const std::size_t count = be16(table, 2);
  if (count == 0) return std::nullopt;
  const std::size_t storage = be16(table, 4);
  std::optional<std::string> candidate;
  for (std::size_t k = 0; k < count; ++k) {
    // Record k starts at 6 + 12k; its name id ends at byte 12k + 13, its length and offset at 12k
    // + 17. For k = 1 it starts at 18, so reading the id needs 26 bytes and the whole record 30.
    if (table.size() < 12 * k + 14) return std::nullopt;
    const std::size_t at = 6 + 12 * k;
    const std::uint16_t platform = be16(table, at);
    const std::uint16_t language = be16(table, at + 4);
    const std::uint16_t name_id = be16(table, at + 6);
    if (name_id != 6) continue;
    if (table.size() < 12 * k + 18) return std::nullopt;
    const std::size_t length = be16(table, at + 8);
    const std::size_t start = storage + be16(table, at + 10);
    // The subtraction cannot wrap, because `start` was found to be in range just before. A name
    // that does not fit gives up the whole table, even with a candidate found earlier.
    if (start > table.size() || length > table.size() - start) return std::nullopt;
    const auto bytes = table.subspan(start, length);
    std::optional<std::string> text;
    // Platforms 0 and 3 are decoded as UTF-16BE. Bytes of other platforms are not converted, only
    // accepted when they already are valid UTF-8.
    if (platform == 0 || platform == 3) {
      text = utf16be_to_utf8(bytes);
    } else if (std::string raw(bytes.begin(), bytes.end()); text::is_valid_utf8(raw)) {
      text = std::move(raw);
    }
    if (!text) return std::nullopt;
    // Platform 3 with language 0x0409 wins at once; otherwise the last name read is kept, as each
    // overwrites the one before.
    if (platform == 3 && language == 0x0409) return text;
    candidate = std::move(text);
  }
  return candidate;
}

Result<std::map<std::string, std::string>> font_postscript_names(
    const std::vector<std::string>& families) {
  if (families.size() > kMaxRequestedFamilies ||
      std::ranges::any_of(families, [](const auto& f) { return f.size() > kMaxFamilyBytes; })) {
    return fail(AppError::other("导出字体参数无效"));
  }
  auto installed = enumerate_font_families();
  // A failed listing counts as no fonts and gives an empty map, so the limits above are the only
  // source of an error.
  const std::vector<std::string> known =
      installed ? std::move(*installed) : std::vector<std::string>{};
  std::map<std::string, std::string> names;
  if (families.empty() || known.empty()) return names;
  Config config = load_config();
  if (!config) return names;
  for (const auto& family : families) {
    if (!std::ranges::binary_search(known, family)) continue;
    auto face = regular_face(config.get(), family);
    if (!face) continue;
    auto table = name_table_of(face->first, face->second);
    if (!table) continue;
    if (auto name = postscript_name_from_table(*table)) names[family] = std::move(*name);
  }
  return names;
}

}  // namespace qv::platform
