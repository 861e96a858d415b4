// The machine's fonts as the layer editor sees them: the installed families (fontconfig) and the
// PostScript name stored in a family's regular face (its OpenType "name" table, read through
// FreeType).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/app_error.h"

namespace qv::platform {

// Every family name fontconfig gives an installed font (each language's name), without empty
// names and names that begin with "@", each once, sorted by their UTF-8 bytes. Other
// "无法读取系统字体" when fontconfig cannot be set up.
Result<std::vector<std::string>> enumerate_font_families();

// The raw "name" table of the family's regular upright face (weight 400), when fontconfig has a
// face of exactly that family and the table is below 1 MiB.
std::optional<std::vector<std::uint8_t>> font_name_table(const std::string& family);

// The PostScript name (name id 6) in an OpenType "name" table: the Windows English (US) record
// at once, else the last name-id-6 record that decodes; nothing for a table that is too short,
// a record past its end or a string that does not decode.
std::optional<std::string> postscript_name_from_table(std::span<const std::uint8_t> table);

// `layer_export_font_names`: at most 17 families of at most 256 bytes (else Other
// "导出字体参数无效"); each family installed exactly under that name maps to the PostScript name
// of its regular face; the others are left out.
Result<std::map<std::string, std::string>> font_postscript_names(
    const std::vector<std::string>& families);

}  // namespace qv::platform
