/*
 * Records the verdict on a planning draft, or confirms that a draft being committed already has a
 * matching verdict. The draft is read again from the inbox and must still equal what the caller
 * judged, so feedback cannot attach to a draft that has since changed. The same feedback object
 * serves both phases: a proposal writes it to disk, while a commit compares it with the file
 * written earlier and writes nothing. The caller therefore has to give feedback on a proposal
 * before its commit can pass.
 */
#include "core/local_agents/virid_od/planning_feedback.h"

#include <sodium.h>

#include "core/local_agents/virid_od/card_result.h"
#include "core/local_agents/virid_od/folders.h"
#include "core/local_agents/virid_od/records.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;

namespace {

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first, so 0x0a becomes "0a" and the 32-byte digest
  // always becomes 64 characters.
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

Result<std::string> give_planning_feedback(files::FileEnv& env, const fs::path& app_data,
                                           const std::string& request_id, std::uint32_t revision,
                                           const std::string& text,
                                           const std::optional<std::string>& error) {
  // Presence of an error alone makes the feedback invalid, so an empty string is refused here; a
  // valid draft is expressed by passing no error. The limits count UTF-16 code units.
  bool error_ok = !error || (!error->empty() && text::utf16_length(*error) <= 2000);
  if (revision < 1 || revision > 3 || text.empty() || text::utf16_length(text) > 16000 ||
      !error_ok) {
    return fail(AppError::other("编排反馈格式无效"));
  }
  auto inbox = agent_ds_inbox_dir(app_data);
  auto draft = read_card_result(inbox, request_id);
  if (!draft) return fail(draft.error());
  if (!*draft) return fail(AppError::other("编排草稿不存在"));
  const auto& d = **draft;
  auto version = d.find("schemaVersion");
  auto rev = d.find("revision");
  auto draft_text = d.find("text");
  // The integer tests matter because the JSON library treats 2.0 and 2 as equal. The text must
  // match byte for byte, so even a changed space makes the caller fetch the draft again.
  bool same = version != d.end() && version->is_number_integer() && *version == 2 &&
              rev != d.end() && rev->is_number_integer() && *rev == revision &&
              draft_text != d.end() && draft_text->is_string() &&
              draft_text->get_ref<const std::string&>() == text;
  if (!same) return fail(AppError::other("编排草稿已变化，请重新取回"));
  std::string digest = sha256_hex(text);
  auto file = agent_ds_request_file(inbox, request_id, "feedback");
  if (!file) return fail(file.error());
  nlohmann::ordered_json feedback = nlohmann::ordered_json::object();
  feedback["schemaVersion"] = 2;
  feedback["requestId"] = request_id;
  feedback["revision"] = revision;
  feedback["digest"] = digest;
  feedback["valid"] = !error.has_value();
  feedback["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
  auto phase = d.find("phase");
  // Any phase other than the string "commit", including a missing one, is handled as a proposal.
  bool commit = phase != d.end() && phase->is_string() && *phase == "commit";
  if (!commit) {
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    if (auto w = write_card_delivery(env, *file, feedback); !w) return fail(w.error());
    return digest;
  }
  std::optional<nlohmann::json> existing;
  // A feedback file that is missing or does not parse leaves existing empty. The commit is then
  // refused with the mismatch message below, and the read or parse error itself is not reported.
  if (auto bytes = files::read_text_file_utf8(*file)) {
    if (auto parsed = json::parse_json(*bytes)) existing = std::move(*parsed);
  }
  auto draft_digest = d.find("digest");
  // The draft must carry the digest of its own text, and the stored feedback must equal the object
  // built above in every field. Feedback given for revision 1 therefore does not cover a commit at
  // revision 2, even with identical text, and neither does a verdict whose error differs.
  bool accepted = draft_digest != d.end() && draft_digest->is_string() &&
                  draft_digest->get_ref<const std::string&>() == digest && existing &&
                  *existing == nlohmann::json::parse(feedback.dump());
  if (!accepted) return fail(AppError::other("编排提交没有匹配的校验反馈"));
  return digest;
}

}  // namespace qv::core::local_agents::virid_od
