/*
 * Validates a layer workspace held as JSON: the current document, its undo history and the pending
 * jobs. Checks stop at the first violation and return its error; the JSON is not changed. Pictures
 * pass through decode_image_data_url, which decodes the base64 but reads just the dimensions from
 * the PNG or JPEG header. validate_layer_workspace must check the documents first, because its
 * later steps index their "layers" without testing again.
 */
#include "core/layers/document.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/base64.h"

namespace qv::core::layers {
namespace {

using nlohmann::json;

// 44,040,192 base64 characters hold at most 33,030,144 bytes, which is 31.5 MiB.
constexpr std::size_t kMaxDataUrlBase64 = 44'040'192;
// Equal to 6000 x 6000. Pictures have no limit per side, so 12000 x 3000 passes for a picture but
// not for a document.
constexpr std::uint64_t kMaxPixels = 36'000'000;
constexpr std::uint64_t kMaxSide = 6000;
constexpr std::size_t kMaxLayers = 17;
// 510 is 30 past documents times 17 layers, enough for a separate picture on every layer of a full
// history.
constexpr std::size_t kMaxHistoryImages = 510;
constexpr std::size_t kMaxHistoryDocuments = 30;
constexpr std::size_t kMaxTextChars = 5000;
constexpr std::size_t kMaxFontFamilyBytes = 256;
constexpr std::size_t kMaxKeyBytes = 200;
constexpr std::size_t kMaxTextImageBase64 = 1'398'100;

std::unexpected<AppError> invalid() { return fail(layer_data_invalid_error()); }

// Missing and null members are alike everywhere.
const json* member(const json& object, const char* key) {
  // A non-object has no members here, so callers may ask before they have checked the type.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Written without fraction or exponent and not negative (values built in memory are signed).
bool is_nonnegative_integer(const json* v) {
  return v != nullptr && v->is_number_integer() &&
         (v->is_number_unsigned() || v->get<std::int64_t>() >= 0);
}

// A number within [lo, hi], finite, as a double.
bool number_within(const json* v, double lo, double hi) {
  if (v == nullptr || !v->is_number()) return false;
  const double d = v->get<double>();
  return std::isfinite(d) && d >= lo && d <= hi;
}

// Counts the bytes that do not continue a UTF-8 sequence, which have the form 10xxxxxx. "é中" takes
// 2 + 3 bytes and counts as 2.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

bool is_hex_colour(const std::string& s) {
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    // isxdigit is undefined for negative values, hence the cast. Both letter cases pass, while the
    // short form "#FFF" fails on its length.
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Big-endian, as PNG stores its numbers: 00 00 04 00 gives 1024.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// 64-bit sides, so that the product of two header dimensions cannot overflow.
struct Size {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The PNG header: the signature, then IHDR with its 13 bytes as the first chunk.
Result<Size> png_size(const std::vector<std::uint8_t>& b) {
  // 33 bytes are the 8 of the signature, 4 of length, 4 of type, 13 of data and 4 of checksum.
  // Hence the length sits at 8, the type at 12, the width at 16 and the height at 20.
  if (b.size() < 33) return fail(AppError::media("PNG header is truncated"));
  if (be32(&b[8]) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) {
    return fail(AppError::media("PNG header is invalid: IHDR is not the first chunk"));
  }
  const std::uint32_t w = be32(&b[16]);
  const std::uint32_t h = be32(&b[20]);
  // PNG limits each side to 2^31 - 1.
  if (w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) {
    return fail(AppError::media("PNG header is invalid: dimensions out of range"));
  }
  return Size{w, h};
}

// The JPEG header: markers after SOI up to the first frame header.
Result<Size> jpeg_size(const std::vector<std::uint8_t>& b) {
  // Starts behind the two SOI bytes. For FF D8 FF E0 00 10 the marker E0 is read at 3 and the
  // length 16 at 4, so the next marker is expected at 20.
  std::size_t at = 2;
  while (true) {
    while (at < b.size() && b[at] == 0xFF) ++at;  // fill bytes
    if (at >= b.size()) return fail(AppError::media("JPEG header is truncated"));
    if (b[at - 1] != 0xFF) return fail(AppError::media("JPEG header is invalid: marker expected"));
    const std::uint8_t marker = b[at++];
    // These markers stand alone without a length field, so the next marker follows at once.
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    // End of image or start of scan: a frame header can no longer come before the picture data.
    if (marker == 0xD9 || marker == 0xDA) {
      return fail(AppError::media("JPEG header is invalid: no frame header before the scan"));
    }
    if (at + 2 > b.size()) return fail(AppError::media("JPEG header is truncated"));
    const std::size_t length = (std::size_t{b[at]} << 8) | b[at + 1];
    // The length includes its own two bytes, so a smaller value is impossible.
    if (length < 2) return fail(AppError::media("JPEG header is invalid: segment length"));
    // C0 to CF are frame headers except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
    // coding conditions).
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Seven bytes cover the length (2), precision (1), height (2) and width (2). The height
      // comes before the width.
      if (length < 7 || at + 7 > b.size()) return fail(AppError::media("JPEG header is truncated"));
      const std::uint64_t h = (std::uint64_t{b[at + 3]} << 8) | b[at + 4];
      const std::uint64_t w = (std::uint64_t{b[at + 5]} << 8) | b[at + 6];
      return Size{w, h};
    }
    at += length;
  }
}

// `text`: every member required; refused on the background layer.
Result<void> check_text(const json* text, std::size_t index) {
  // An absent or null text passes, on the background layer too.
  if (text == nullptr) return {};
  if (!text->is_object() || index == 0) return invalid();
  const json* content = member(*text, "content");
  // Content may be empty and is limited in characters, not bytes: 5,000 Chinese characters pass
  // although they take 15,000 bytes. The font family below is limited in bytes.
  if (content == nullptr || !content->is_string() ||
      scalar_count(content->get_ref<const std::string&>()) > kMaxTextChars) {
    return invalid();
  }
  const json* family = member(*text, "fontFamily");
  if (family == nullptr || !family->is_string()) return invalid();
  const auto& f = family->get_ref<const std::string&>();
  if (f.empty() || f.size() > kMaxFontFamilyBytes) return invalid();
  const json* bold = member(*text, "bold");
  if (bold == nullptr || !bold->is_boolean()) return invalid();
  const json* align = member(*text, "align");
  if (align == nullptr || !align->is_string()) return invalid();
  const auto& a = align->get_ref<const std::string&>();
  if (a != "left" && a != "center" && a != "right") return invalid();
  const json* color = member(*text, "color");
  if (color == nullptr || !color->is_string() ||
      !is_hex_colour(color->get_ref<const std::string&>())) {
    return invalid();
  }
  // Both ends of each range are allowed, and a missing number fails.
  if (!number_within(member(*text, "fontSize"), 1, 2000) ||
      !number_within(member(*text, "lineHeight"), 0.5, 5) ||
      !number_within(member(*text, "letterSpacing"), -50, 200) ||
      !number_within(member(*text, "boxWidth"), 1, 6000) ||
      !number_within(member(*text, "boxHeight"), 1, 6000)) {
    return invalid();
  }
  return {};
}

bool is_text_of_bytes(const json* v, std::size_t lo, std::size_t hi) {
  if (v == nullptr || !v->is_string()) return false;
  const auto n = v->get_ref<const std::string&>().size();
  return n >= lo && n <= hi;
}

}  // namespace

AppError layer_data_invalid_error() { return AppError::other(kLayerDataInvalidText); }

Result<std::vector<std::uint8_t>> decode_image_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return invalid();
  const auto head = url.substr(0, comma);
  // Compared exactly: other letter case or an added parameter such as a charset is refused.
  if (head != "data:image/png;base64" && head != "data:image/jpeg;base64") return invalid();
  const auto data = url.substr(comma + 1);
  // Tested before decoding, so an oversized text costs no decoding work or memory.
  if (data.size() > kMaxDataUrlBase64) return invalid();
  auto bytes = b64::decode(data);
  if (!bytes) return invalid();
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // A Result must hold something from the start; the branches below either replace this error or
  // return.
  Result<Size> size = fail(layer_data_invalid_error());
  // The leading bytes choose the header reader, not the media type named in the URL.
  if (bytes->size() >= 8 && std::memcmp(bytes->data(), kPng, 8) == 0) {
    size = png_size(*bytes);
  } else if (bytes->size() >= 3 && (*bytes)[0] == 0xFF && (*bytes)[1] == 0xD8 &&
             (*bytes)[2] == 0xFF) {
    size = jpeg_size(*bytes);
  } else {
    return invalid();
  }
  if (!size) return fail(std::move(size).error());
  // PNG sides stay below 2^31 and JPEG sides below 2^16, so the product is under 2^62 and fits.
  if (size->width < 1 || size->height < 1 || size->width * size->height > kMaxPixels) {
    return invalid();
  }
  return std::move(*bytes);
}

// Null stands for "no document" and passes. With `current`, each layer must carry its picture as a
// data URL; past documents refer to pictures by number instead, which validate_layer_workspace
// checks.
Result<void> validate_layer_document(const json& document, bool current) {
  if (document.is_null()) return {};
  const json* width = member(document, "width");
  const json* height = member(document, "height");
  const json* layers = member(document, "layers");
  const json* version = member(document, "schemaVersion");
  // The version must be the integer 1; 1.0 is a float and fails.
  if (!is_nonnegative_integer(width) || !is_nonnegative_integer(height) || layers == nullptr ||
      !layers->is_array() || version == nullptr || !version->is_number_integer() ||
      version->get<std::int64_t>() != 1) {
    return invalid();
  }
  const auto w = width->get<std::uint64_t>();
  const auto h = height->get<std::uint64_t>();
  // The sides are tested before the product, and || stops at the first hit, so huge values are
  // never multiplied.
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w * h > kMaxPixels || layers->empty() ||
      layers->size() > kMaxLayers) {
    return invalid();
  }
  std::set<std::string> ids;
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const json& layer = (*layers)[i];
    const json* id = member(layer, "id");
    // insert reports false for an id that is already in the set, which refuses duplicates.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        !ids.insert(id->get<std::string>()).second) {
      return invalid();
    }
    const json* background = member(layer, "background");
    const json* visible = member(layer, "visible");
    // The flag must be true on the first layer and false on the others.
    if (background == nullptr || !background->is_boolean() || background->get<bool>() != (i == 0) ||
        visible == nullptr || !visible->is_boolean()) {
      return invalid();
    }
    if (!number_within(member(layer, "x"), -100000, 100000) ||
        !number_within(member(layer, "y"), -100000, 100000)) {
      return invalid();
    }
    for (const char* key : {"width", "height"}) {
      const json* v = member(layer, key);
      // number_within also rules out a null pointer, so it has to come before the read. The second
      // test narrows its range to sizes above zero.
      if (!number_within(v, -100000, 100000) || !(v->get<double>() > 0)) return invalid();
    }
    if (!number_within(member(layer, "opacity"), 0, 1)) return invalid();
    if (current) {
      const json* url = member(layer, "dataUrl");
      if (url == nullptr || !url->is_string()) return invalid();
      auto picture = decode_image_data_url(url->get_ref<const std::string&>());
      if (!picture) return fail(std::move(picture).error());
    }
    QV_TRY(check_text(member(layer, "text"), i));
    QV_TRY(check_text(member(layer, "textBackup"), i));
  }
  return {};
}

Result<void> validate_layer_workspace(const json& workspace) {
  if (!workspace.is_object()) return {};
  const json* document = member(workspace, "document");
  // Static, so that the reference bound for an absent document has an object to refer to.
  static const json kNull;
  QV_TRY(validate_layer_document(document != nullptr ? *document : kNull, true));

  if (const json* history = member(workspace, "history")) {
    const json* images = member(*history, "images");
    const json* documents = member(*history, "documents");
    if (images == nullptr || !images->is_array() || documents == nullptr ||
        !documents->is_array() || images->size() > kMaxHistoryImages ||
        documents->size() > kMaxHistoryDocuments) {
      return invalid();
    }
    for (const auto& image : *images) {
      if (!image.is_string()) return invalid();
      auto picture = decode_image_data_url(image.get_ref<const std::string&>());
      if (!picture) return fail(std::move(picture).error());
    }
    // Safe to index because the document has passed its check; without a document there are no
    // layers to refer to.
    const std::size_t current_layers = document != nullptr ? (*document)["layers"].size() : 0;
    for (const auto& past : *documents) {
      // The document check accepts null, but past["layers"] below needs an object.
      if (past.is_null()) return invalid();
      QV_TRY(validate_layer_document(past, false));
      for (const auto& layer : past["layers"]) {
        const json* image = member(layer, "image");
        if (image == nullptr || !image->is_number_integer()) return invalid();
        // Zero and above index history.images. Negative numbers index the layers of the current
        // document through -(k + 1): -1 is layer 0 and -3 is layer 2, which needs at least three
        // layers.
        if (image->is_number_unsigned()) {
          if (image->get<std::uint64_t>() >= images->size()) return invalid();
        } else {
          const std::int64_t k = image->get<std::int64_t>();
          if (k >= 0) {
            if (static_cast<std::uint64_t>(k) >= images->size()) return invalid();
          } else if (static_cast<std::uint64_t>(-(k + 1)) >= current_layers) {
            return invalid();
          }
        }
      }
    }
  }

  const json* pending = member(workspace, "pending");
  if (pending != nullptr) {
    const json* request = member(*pending, "request");
    const json* user = member(*pending, "userId");
    if (!pending->is_object() || request == nullptr || !request->is_object() || user == nullptr ||
        !user->is_string()) {
      return invalid();
    }
  }

  const json* text_pending = member(workspace, "textPending");
  if (text_pending == nullptr) return {};
  if (text_pending->is_object()) {
    auto allow = text_pending->find("allowCreate");
    // Optional: missing, null or a boolean.
    if (allow != text_pending->end() && !allow->is_null() && !allow->is_boolean()) {
      return invalid();
    }
  }
  // A layer job and a text job cannot be pending together.
  if (pending != nullptr || !text_pending->is_object()) return invalid();
  if (!is_text_of_bytes(member(*text_pending, "idempotencyKey"), 1, kMaxKeyBytes)) {
    return invalid();
  }
  const json* user = member(*text_pending, "userId");
  if (user == nullptr || !user->is_string()) return invalid();
  const json* layer_id = text_pending->contains("layerId") ? &(*text_pending)["layerId"] : nullptr;
  bool found = false;
  // The pending text must belong to an existing layer other than the background, so without a
  // document it is refused. The layers were checked above, which makes "background" a boolean and
  // "id" a string here.
  if (document != nullptr && layer_id != nullptr) {
    for (const auto& layer : (*document)["layers"]) {
      if (layer.value("background", true) == false && layer.contains("id") &&
          layer["id"] == *layer_id) {
        found = true;
        break;
      }
    }
  }
  if (!found) return invalid();
  const json* image = member(*text_pending, "image");
  if (image == nullptr || !image->is_object()) return invalid();
  const json* mime = member(*image, "mime");
  const json* base64 = member(*image, "base64");
  if (mime == nullptr || *mime != "image/jpeg" || base64 == nullptr || !base64->is_string() ||
      base64->get_ref<const std::string&>().size() > kMaxTextImageBase64) {
    return invalid();
  }
  // The stored base64 is given the data URL head again, so that the same decoder and pixel limit
  // apply as for layer pictures.
  auto picture =
      decode_image_data_url("data:image/jpeg;base64," + base64->get_ref<const std::string&>());
  if (!picture) return fail(std::move(picture).error());
  return {};
}

}  // namespace qv::core::layers
