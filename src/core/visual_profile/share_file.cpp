/*
 * Turns a confirmed profile into JSON text and such text back into a new draft. Export loads the
 * profile under the lock, checks its status and writes the file once the lock is released. Import
 * runs its checks from cheapest to most detailed, from size through JSON shape, format and limits
 * to the single rules, and only then lets store_import write the rows. Both directions go through
 * VisualProfileShare, so a change to that record alters what is written and what is accepted.
 */
#include "core/visual_profile/share_file.h"

#include <cstring>

#include "core/visual_profile/evidence_cards.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string io_text(const AppError& e) {
  if (const auto* io = e.io_error()) return io->display();
  return format_app_error(e);
}

Result<VisualProfileDetail> store_import(db::DbConn& conn, const VisualProfileShare& share,
                                         std::string_view hash) {
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  // The id is made first because the folder key contains it. That gives each import a folder of
  // its own, which is why the version can be fixed at 1: importing one file twice yields two
  // separate drafts.
  const std::string id = ids::new_ulid(conn.clock());
  QV_TRY(conn.execute(
      "INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, "
      "summary, source_scope_hash, source_payload, created_at, extractor) VALUES (?1, ?2, ?3, "
      "1, 'draft', ?4, ?5, '[]', CAST(strftime('%s','now') AS INTEGER), 'shared_file')",
      id, "import:" + id, std::string(text::trim_white_space(share.name)), share.summary, hash));
  // Each rule gets a fresh id. The columns not named here, such as confidence and the asset lists,
  // take the table's defaults, as the share format does not carry them.
  for (const auto& r : share.rules) {
    QV_TRY(conn.execute(
        "INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity) VALUES "
        "(?1, ?2, ?3, ?4, ?5)",
        ids::new_ulid(conn.clock()), id, r.category, r.value, r.polarity));
  }
  // The connection sees its own uncommitted rows, so the reply can be read before the commit. If
  // that read fails, the draft is not kept, and the caller never gets an error for a draft that
  // was stored.
  auto detail = QV_TRY(load_visual_profile(conn, id));
  QV_TRY(tx.commit());
  return detail;
}

}  // namespace

std::string write_share_text(const VisualProfileDetail& d) {
  VisualProfileShare share{.format = std::string(kShareFormat),
                           .schema_version = 1,
                           .name = d.profile.name,
                           .summary = d.profile.summary,
                           .source_version = d.profile.version,
                           .rules = {}};
  for (const auto& r : d.rules) share.rules.push_back({r.category, r.value, r.polarity});
  auto text = json::write_pretty(json::write_json(share));
  return text ? std::move(*text) : std::string();
}

Result<void> export_visual_profile(db::Database& db, std::string_view profile_id,
                                   const std::filesystem::path& path) {
  // The lock is held for the load alone, so a slow disk does not block other users of the
  // database.
  const auto detail = QV_TRY(load_visual_profile_locked(db, profile_id));
  if (detail.profile.status != "confirmed") {
    return fail(AppError::other("请先保存规范，再导出分享"));
  }
  const std::string text = write_share_text(detail);
  // Written beside the target and renamed over it: truncating in place would destroy the
  // user's file when the write fails half-way.
  auto written = files::atomic_write_file_unique_tmp(db.file_env(), path, text);
  if (!written) return fail(AppError::other("导出规范失败：" + io_text(written.error())));
  return {};
}

Result<VisualProfileDetail> import_visual_profile(db::Database& db, std::string_view content) {
  if (content.size() > kMaxShareBytes) return fail(AppError::other("规范文件不能超过 256 KB"));
  // Leading byte order marks are skipped for parsing only, even several in a row; `content` keeps
  // them for the hash.
  std::string_view body = content;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  const auto unreadable = [] {
    return fail(AppError::other("无法读取规范文件，请选择 Quorvelle 导出的视觉规范 JSON"));
  };
  auto doc = json::parse_json(body, {.duplicate_keys = json::DuplicateKeys::kRefuse});
  if (!doc) return unreadable();
  auto share = json::read_json<VisualProfileShare>(*doc);
  if (!share) return unreadable();
  // Unknown keys were already refused as unreadable above, so this message is reached only by
  // files with exactly the expected members.
  if (share->format != kShareFormat || share->schema_version != 1) {
    return fail(AppError::other("不支持的视觉规范格式或版本，请更新 Quorvelle 后重试"));
  }
  // The length is taken before trimming: 198 characters with four spaces around them count as 202
  // and are refused, although the stored name would be trimmed.
  const auto name_length = text::scalar_count(share->name);
  if (text::is_blank(share->name) || name_length > 200 ||
      text::scalar_count(share->summary) > 4000 || share->source_version < 1 ||
      share->rules.empty() || share->rules.size() > 64) {
    return fail(AppError::other("规范名称、摘要或规则数量无效（需有 1–64 条规则）"));
  }
  for (const auto& r : share->rules) QV_TRY(parse_visual_category(r.category, r.value, r.polarity));
  // Hashes the bytes as received, so the same JSON with and without a byte order mark gives two
  // different hashes.
  const std::string hash = sha256_hex(content);
  auto conn = db.lock();
  return store_import(conn, *share, hash);
}

}  // namespace qv::core::visual_profile
