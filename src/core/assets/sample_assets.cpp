/*
 * Recognises a shipped sample picture by file stem and SHA-256, then rewrites the asset's row, the
 * caller's Asset and the matching analysis record. The position in the sample table drives the
 * rest: it selects the entry, and the two payload builders derive their texts from the same index.
 * The row is updated and the old record deleted under one hold of the lock; the payload is built
 * after that hold ends, and a second hold inserts it. No transaction joins the two.
 */
#include "core/assets/sample_assets.h"

#include <nlohmann/json.hpp>

#include "core/assets/sample_digests.h"  // generated from resources/samples
#include "support/digest.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_write.h"

namespace qv::core::assets {
namespace {

using Json = nlohmann::ordered_json;

// The order carries meaning. The first eleven rows are caption samples and the last three are
// generation samples, and sample_generation_payload subtracts 11 from its index to find the
// picture a generation refers to, so inserting or moving a row changes those pairs. A row with
// caption false must have a session id, because that function dereferences it.
constexpr std::array<SampleEntry, kSampleCount> kSamples = {{
    {"preset-01.webp", "94f8bdba41e6483983d82bb2ca3d01a6~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-02.webp", "df9dab8ea9534ae6873c1871fce7dd30~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-03.webp", "98ac13ba16fa429bb8679710bf016f3b~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-04.webp", "233bfe40eb2b44b28ac42186717024a5~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-05.webp", "5b354d6db6ed443b996d21553e60da9c~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-06.webp", "678cff40ea0b4132937f053de4d34329~tplv-tb4s082cfz-aigc_resize_loss900900",
     "extension", std::nullopt, true},
    {"preset-07.webp", "2fef4516c2cd4c46aafc1e67e7e55100~tplv-tb4s082cfz-aigc_resize_loss720720",
     "extension", std::nullopt, true},
    {"preset-08.webp", "4e672dd2121e4511954b6539884deae4~tplv-tb4s082cfz-aigc_resize_loss720720",
     "extension", std::nullopt, true},
    {"preset-09.webp", "7a6a2fa339444b4aabfb9450cf1f37ae~tplv-tb4s082cfz-aigc_resize24002400",
     "extension", std::nullopt, true},
    {"preset-10.webp", "343445dd5a004894a9850bcbc5ad872c~tplv-tb4s082cfz-aigc_resize24002400",
     "extension", std::nullopt, true},
    {"preset-11.webp", "6223b17818c14f558b56c96df272af67~tplv-tb4s082cfz-aigc_resize720720",
     "extension", std::nullopt, true},
    {"preset-12.png", "月下荔影", "quorvelle-cloud", "5fde9562-be3c-458e-8f65-12e4e03b04cf", false},
    {"preset-13.png", "阶前倩影", "codex", "019ff948-67cd-78e2-a9c6-0c5f4b2c465b", false},
    {"preset-14.png", "罂粟夜宴", "codex", "019ff99e-4b59-7251-b6db-057ce3bd7d1c", false},
}};

// Parallel to the bodies in sample_caption_payload: title i heads body i, so both lists must keep
// the same length and order.
constexpr std::array<std::string_view, 11> kSectionTitles = {
    "类型",        "ratio", "构图",        "光影",       "色调",      "主体动作",
    "材质 / 笔触", "背景",  "氛围 / 情绪", "反推提示词", "负面提示词"};

constexpr std::array<std::string_view, 11> kSubjects = {
    "护发产品静物", "蓝色配色参考", "街角咖啡店", "雨后庭院", "复古海报", "山间晨雾",
    "手作陶器",     "夜市灯笼",     "海边木屋",   "花艺陈设", "城市天台"};

// Gives nullopt for a name without a built-in digest, which reset_sample_asset treats as not being
// a sample.
std::optional<std::string_view> shipped_digest(std::string_view file_name) {
  for (const auto& [name, digest] : kSampleDigests) {
    if (name == file_name) return digest;
  }
  return std::nullopt;
}

}  // namespace

const std::array<SampleEntry, kSampleCount>& sample_table() { return kSamples; }

// Varies only the subject, the ratio and the provider with the index. Index 0 gives the first
// subject with "1:1", index 1 the second with "3:4"; the modulo keeps larger indexes inside the
// subject list.
std::string sample_caption_payload(std::size_t index) {
  const std::string subject(kSubjects[index % kSubjects.size()]);
  const std::array<std::string, 11> bodies = {
      "参考图 · " + subject,
      index % 2 ? "3:4" : "1:1",
      "主体居中，留白在上方，视线从左下引向右上",
      "柔和侧光，阴影轻薄",
      "低饱和的暖色为主，点缀一处冷色",
      "静止陈列，没有人物动作",
      "细腻平滑，略带颗粒",
      "干净的浅色背景",
      "安静、克制、温和",
      subject + "，居中构图，柔和侧光，低饱和暖色，干净背景",
      "杂乱背景，过曝，文字水印"};
  // One loop fills both the section list and the Markdown text, so the two cannot drift apart. The
  // blank line goes before every block but the first.
  Json sections = Json::array();
  std::string text;
  for (std::size_t i = 0; i < kSectionTitles.size(); ++i) {
    sections.push_back({{"title", kSectionTitles[i]}, {"body", bodies[i]}});
    if (i > 0) text += "\n\n";
    text += "- **" + std::string(kSectionTitles[i]) + "**\n" + bodies[i];
  }
  // Counted from zero, so these are preset-02 and preset-10.
  const bool cloud = index == 1 || index == 9;
  Json payload = {{"dimensions",
                   {{"action", bodies[5]},
                    {"composition", bodies[2]},
                    {"light", bodies[3]},
                    {"mood", bodies[8]},
                    {"palette", bodies[4]}}},
                  {"instruction", "请按固定的十一个小节描述这张图片"},
                  {"parse_status", "structured"},
                  {"provider", cloud ? "quorvelle-cloud" : "codex"},
                  {"schema_version", 1},
                  {"sections", sections},
                  {"session_id", nullptr},
                  {"text", text}};
  return *json::write_compact(payload);
}

// Needs an index from 11 to 13. Index 11 refers to entry 0 and index 13 to entry 2; a smaller
// index would wrap around in the unsigned subtraction.
std::string sample_generation_payload(std::size_t index) {
  const auto& e = kSamples[index];
  const bool cloud = e.source == "quorvelle-cloud";
  const std::string reference = "@" + std::string(kSamples[index - 11].name) + ".webp";
  const std::string prompt =
      "参考 " + reference + " 的配色，画一幅" + std::string(e.name) + "，夜色，柔光，细节丰富";
  Json payload = {
      {"prompt", prompt},
      {"prompt_raw", prompt},
      {"provider", cloud ? "quorvelle-cloud" : "codex-cli"},
      {"references", Json::array({"/samples/" + std::string(kSamples[index - 11].file_name)})},
      {"session_id", *e.session_id},
      {"submit_id", cloud ? Json(*e.session_id) : Json(nullptr)}};
  // For a cloud entry the submit id above repeats the session id; for the others it is an explicit
  // null, so the key is present either way.
  return *json::write_compact(payload);
}

Result<bool> reset_sample_asset(db::Database& db, const std::filesystem::path& ingested_path,
                                Asset& asset) {
  // A path that ends in a separator has no file name and so no stem to look up.
  if (!ingested_path.has_filename()) return false;
  const std::string stem = ingested_path.stem().string();
  std::size_t index = kSamples.size();
  for (std::size_t i = 0; i < kSamples.size(); ++i) {
    // Only the stems are compared, so preset-01.jpg also selects the first entry; the digest check
    // below then decides.
    if (std::filesystem::path(kSamples[i].file_name).stem().string() == stem) {
      index = i;
      break;
    }
  }
  if (index == kSamples.size()) return false;
  const auto& entry = kSamples[index];
  // Only the shipped picture itself is a sample: a name alone proves nothing.
  const auto digest = shipped_digest(entry.file_name);
  if (!digest) return false;
  // A file that cannot be read counts as not a sample instead of failing the call.
  auto bytes = files::read_file_bytes(ingested_path);
  if (!bytes || digest::sha256_hex(*bytes) != *digest) return false;

  const std::string origin = ingested_path.string();
  const std::optional<std::string> session =
      entry.session_id ? std::optional<std::string>(std::string(*entry.session_id)) : std::nullopt;
  {
    // The enclosing scope ends this hold of the lock, so the payload is built without it and the
    // insert locks again.
    auto conn = db.lock();
    QV_TRY(conn.execute(
        "UPDATE assets SET source=?1, name=?2, generation_session_id=?3, origin_path=?4 WHERE "
        "id=?5",
        entry.source, entry.name, session, origin, asset.id));
    // Clears the earlier record of the kind inserted below, so a repeated call does not pile up
    // records. Analyses of other kinds stay.
    QV_TRY(conn.execute(entry.caption
                            ? "DELETE FROM analyses WHERE asset_id=?1 AND kind='caption'"
                            : "DELETE FROM analyses WHERE asset_id=?1 AND kind='generation_meta'",
                        asset.id));
  }
  // The caller's object changes only after both statements succeeded. If the insert below fails,
  // it already holds the sample's values, as the row does.
  asset.source = std::string(entry.source);
  asset.name = std::string(entry.name);
  asset.generation_session_id = session;
  asset.origin_path = origin;
  const std::string payload =
      entry.caption ? sample_caption_payload(index) : sample_generation_payload(index);
  auto conn = db.lock();
  // The provider column takes the entry's source, which can differ from the provider inside the
  // payload: a caption row says "extension" while its JSON names "codex" or "quorvelle-cloud".
  QV_TRY(conn.execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6)",
      ids::new_ulid(conn.clock()), asset.id, entry.caption ? "caption" : "generation_meta", payload,
      entry.source, conn.clock().unix_seconds()));
  return true;
}

}  // namespace qv::core::assets
