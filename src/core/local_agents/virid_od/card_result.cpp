/*
 * Reads a card's result file and decides whether it may be used. read_card_result limits the size
 * before parsing, then hands the object to is_valid_card_result, which checks the version, the
 * request id, the image names and which members may appear together. Callers therefore get an
 * object whose members have known types, and an empty optional stands for a result that is not
 * there yet.
 */
#include "core/local_agents/virid_od/card_result.h"

#include <sys/stat.h>

#include "core/local_agents/virid_od/folders.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace {

// Covers the C0 range, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Decodes UTF-8 (already valid: it came through the JSON parser).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    int n;
    if (b < 0x80) {
      c = b, n = 1;
    } else if ((b >> 5) == 6) {
      c = b & 0x1f, n = 2;
    } else if ((b >> 4) == 14) {
      c = b & 0x0f, n = 3;
    } else {
      c = b & 0x07, n = 4;
    }
    for (int k = 1; k < n && i + k < s.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    }
    if (is_control(c)) return true;
    i += n;
  }
  return false;
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The value must already be known to be a string, since get_ref throws otherwise. Length counts
// UTF-16 units, so a character above U+FFFF takes two.
bool text_within(const nlohmann::json& v, std::size_t max_units) {
  const auto& s = v.get_ref<const std::string&>();
  return !text::is_blank(s) && text::utf16_length(s) <= max_units;
}

}  // namespace

bool is_result_image_name(std::string_view name) {
  if (name.empty() || name.size() > 240 || name == "." || name == "..") return false;
  // Without a separator the name stays a single component when it is joined to the artifacts
  // folder.
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return !has_control_character(name);
}

bool is_valid_card_result(const nlohmann::json& v, std::string_view request_id) {
  if (!v.is_object()) return false;
  auto version = v.find("schemaVersion");
  if (version == v.end() || !version->is_number_integer()) return false;
  if (version->is_number_integer() && !version->is_number_unsigned() &&
      version->get<std::int64_t>() < 0) {
    return false;
  }
  auto n = version->get<std::int64_t>();
  if (n != 1 && n != 2) return false;
  auto id = v.find("requestId");
  // The id inside the file must match too, so a result written for another request is refused even
  // under this file name.
  if (id == v.end() || !id->is_string() || id->get_ref<const std::string&>() != request_id) {
    return false;
  }
  auto images = v.find("images");
  // The list may be absent but not empty, so a present list names at least one image.
  if (images != v.end()) {
    if (!images->is_array() || images->empty()) return false;
    for (const auto& e : *images) {
      if (!e.is_string() || !is_result_image_name(e.get_ref<const std::string&>())) return false;
    }
  }
  auto text_it = v.find("text");
  auto error_it = v.find("error");
  if (text_it != v.end() && !text_it->is_string()) return false;
  if (error_it != v.end() && !error_it->is_string()) return false;
  // Version 2 bars images. Unless it reports an error it needs a phase and a revision from 1 to 3,
  // and by the rule further down also a text. A commit needs a digest as well, of which the form
  // alone is checked here: 64 hex digits in either case.
  if (n == 2) {
    if (images != v.end()) return false;
    if (error_it == v.end()) {
      auto phase = v.find("phase");
      auto revision = v.find("revision");
      if (phase == v.end() || !phase->is_string()) return false;
      const auto& p = phase->get_ref<const std::string&>();
      if (p != "proposal" && p != "commit") return false;
      if (revision == v.end() || !revision->is_number_integer()) return false;
      if (revision->is_number_unsigned() && revision->get<std::uint64_t>() > 3) return false;
      auto r = revision->get<std::int64_t>();
      if (r < 1 || r > 3) return false;
      if (p == "commit") {
        auto digest = v.find("digest");
        if (digest == v.end() || !digest->is_string() ||
            !is_hex_digest(digest->get_ref<const std::string&>())) {
          return false;
        }
      }
    }
  }
  // Text may stand alone or, in version 1, beside images, but not beside an error. Without text,
  // exactly one of images and error must be there: both together fail, and so does an object with
  // none of the three.
  if (text_it != v.end()) {
    if (error_it != v.end()) return false;
  } else {
    bool has_images = images != v.end();
    bool has_error = error_it != v.end();
    if (has_images == has_error) return false;
  }
  if (text_it != v.end() && !text_within(*text_it, kMaxResultTextUnits)) return false;
  if (error_it != v.end() && !text_within(*error_it, kMaxResultErrorUnits)) return false;
  return true;
}

Result<std::optional<nlohmann::json>> read_card_result(const std::filesystem::path& card_folder,
                                                       std::string_view request_id) {
  auto file = agent_ds_request_file(card_folder, request_id, "results");
  if (!file) return fail(file.error());
  struct stat st {};
  // A missing file is the normal state before the agent has answered, so it gives an empty
  // optional and not an error.
  if (::stat(file->c_str(), &st) != 0) return std::optional<nlohmann::json>{};
  if (::stat(file->c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResultFileBytes) {
    return fail(AppError::other("Virid OD 返回文件过大"));
  }
  auto bytes = files::read_text_file_utf8(*file);
  if (!bytes) return fail(bytes.error());
  // The file may have grown between the size check and the read.
  if (bytes->size() > kMaxResultFileBytes) return fail(AppError::other("Virid OD 返回文件过大"));
  auto value = json::parse_json_result(*bytes);
  if (!value) return fail(value.error());
  if (!is_valid_card_result(*value, request_id)) {
    return fail(AppError::other("Virid OD 结果标识或文本格式无效"));
  }
  return std::optional<nlohmann::json>{std::move(*value)};
}

}  // namespace qv::core::local_agents::virid_od
