/*
 * Turns the raw bytes of a side record into a typed record or a refusal text. The checks run from
 * cheap to detailed: size, JSON syntax, deletion mark, version and fingerprint, typed reading,
 * identity and counts, then analyses and tags. The first one that fails decides the text the user
 * sees, so their order matters. Nothing is changed or looked up elsewhere, so the same bytes give
 * the same answer.
 */
#include "core/file_workspace/restore_record.h"

#include <algorithm>
#include <array>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
using Json = nlohmann::json;

namespace {

constexpr const char* kTooLarge = "资料文件超过 16 MB，未读取";
constexpr const char* kDeleted = "这是已删除素材的记录";
constexpr const char* kNoFingerprint = "资料没有内容指纹，请在原设备重新保存随图资料";
constexpr const char* kInvalidIdentity = "资料中的文件名、身份或数量无效";
constexpr const char* kPayloadNotObject = "分析资料必须是 JSON 对象";
constexpr const char* kBadTagName = "标签名称无效";

// The analysis kinds whose payload must be a JSON object (the restore keeps only these).
constexpr std::array<std::string_view, 7> kCheckedKinds = {
    "ocr", "layout", "caption", "keywords", "annotation", "generation_meta", "inspiration_card"};

bool is_checked_kind(std::string_view kind) {
  return std::find(kCheckedKinds.begin(), kCheckedKinds.end(), kind) != kCheckedKinds.end();
}

// Compares ranges directly, so the answer does not depend on the locale and bytes outside ASCII
// are refused.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool usable_asset_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// One ordinary path component, so that joining it to the record's folder cannot leave it.
bool plain_file_name(const std::string& file) {
  if (file.empty() || file == "." || file == "..") return false;
  return file.find_first_of("/\\:") == std::string::npos;
}

bool valid_digest_text(const std::string& sha) {
  return sha.size() == 64 && std::all_of(sha.begin(), sha.end(), is_hex_digit);
}

}  // namespace

Result<Record> read_creative_record(const Json& value) {
  auto record = json::read_json<Record>(value);
  if (!record) return fail(other_error("json: " + record.error()));
  return std::move(*record);
}

RecordCheck check_record_bytes(std::string_view bytes) {
  const auto refused = [](std::string text) { return RecordCheck{std::nullopt, std::move(text)}; };
  // Exactly 16,777,216 bytes pass. The scan reads at most one byte more than that, which is enough
  // to land here.
  if (bytes.size() > kMaxRecordFileBytes) return refused(kTooLarge);
  auto value = json::parse_json(bytes);
  if (!value) return refused("json: " + value.error());
  if (value->is_object()) {
    // Tested before the fingerprint, so a deletion record that carries no digest is still reported
    // as deleted. A "deleted" member that is not a boolean is ignored.
    const auto deleted = value->find("deleted");
    if (deleted != value->end() && deleted->is_boolean() && deleted->get<bool>()) {
      return refused(kDeleted);
    }
  }
  {
    // Looks at the raw JSON before the typed reader does, so an older version or an absent digest
    // gets the advice to save the record again instead of a reader error about some member.
    const bool has_fingerprint = [&] {
      if (!value->is_object()) return false;
      const auto version = value->find("version");
      if (version == value->end() || !version->is_number_integer() ||
          version->get<std::int64_t>() != 2) {
        return false;
      }
      const auto sha = value->find("sha256");
      return sha != value->end() && sha->is_string();
    }();
    if (!has_fingerprint) return refused(kNoFingerprint);
  }
  auto record = read_creative_record(*value);
  if (!record) return refused(format_app_error(record.error()));

  // The counts are inclusive: 1,000 tags pass, 1,001 refuse the whole record.
  if (record->version != 2 || !plain_file_name(record->file) ||
      !usable_asset_id(record->asset.id) || !valid_digest_text(record->sha256) ||
      record->analyses.size() > kMaxRecordListItems || record->tags.size() > kMaxRecordListItems ||
      record->prompts.size() > kMaxRecordListItems) {
    return refused(kInvalidIdentity);
  }
  for (const auto& analysis : record->analyses) {
    // Other kinds are not parsed, because insert_analyses drops them anyway; a broken payload
    // there does not cost the user the record.
    if (!is_checked_kind(analysis.kind)) continue;
    auto payload = json::parse_json(analysis.payload);
    if (!payload) return refused("json: " + payload.error());
    if (!payload->is_object()) return refused(kPayloadNotObject);
  }
  for (const auto& tag : record->tags) {
    const auto name = text::trim_white_space(tag.name);
    // The limit is in bytes after trimming: 333 Chinese characters of three bytes each make 999
    // and pass, 334 make 1,002 and fail.
    if (name.empty() || name.size() > 1000) return refused(kBadTagName);
  }
  return RecordCheck{std::move(*record), {}};
}

}  // namespace qv::core::file_workspace
