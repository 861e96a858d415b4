// libFuzzer target for the side-record reader with the restore scan's checks, fed the raw bytes
// of a record file. Any bytes give a record or a refusal text, never a crash; a record that
// passes has exactly the shape the restore relies on (a plain file name, a usable asset id, a
// 64-digit digest, bounded lists, tag names that are not blank).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/file_workspace/restore_record.h"
#include "support/unicode.h"

namespace {

bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fw = qv::core::file_workspace;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto checked = fw::check_record_bytes(bytes);
  if (!checked.record) {
    if (checked.refusal.empty()) __builtin_trap();
    return 0;
  }
  if (!checked.refusal.empty()) __builtin_trap();
  const auto& r = *checked.record;
  if (r.version != 2 || !plain_id(r.asset.id) || r.sha256.size() != 64) __builtin_trap();
  if (r.file.empty() || r.file == "." || r.file == ".." ||
      r.file.find_first_of("/\\:") != std::string::npos) {
    __builtin_trap();
  }
  if (r.analyses.size() > fw::kMaxRecordListItems || r.tags.size() > fw::kMaxRecordListItems ||
      r.prompts.size() > fw::kMaxRecordListItems) {
    __builtin_trap();
  }
  for (const auto& tag : r.tags) {
    const auto name = qv::text::trim_white_space(tag.name);
    if (name.empty() || name.size() > 1000) __builtin_trap();
  }
  if (fw::sha256_hex(bytes).size() != 64) __builtin_trap();
  return 0;
}
