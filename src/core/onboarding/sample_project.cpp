/*
 * Builds a starter project in a fixed order: the id and both sample files are tested, an existing
 * project is looked up, and only then are the project row, its canvas and the two samples written.
 * A project found under the id is returned without importing anything more. Each sample goes
 * through ingest, linking, renaming and a caption record. When one of them fails, the project is
 * discarded and the error of that sample is returned.
 */
#include "core/onboarding/sample_project.h"

#include <system_error>

#include "core/assets/ingest.h"
#include "core/assets/sample_assets.h"
#include "core/canvas/records.h"
#include "core/project_deletion/deletion_plan.h"
#include "support/ids.h"

namespace qv::core::onboarding {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "onboarding-";
// Indexed like the first two rows of the sample table, so the order of both must agree.
constexpr const char* kDisplayNames[] = {"示例 · 护发产品", "示例 · 蓝色配色参考"};

Result<void> add_sample(const assets::LibraryPaths& paths,
                        file_workspace::FileWorkspaceState* data_folder, db::Database& db,
                        const fs::path& file, std::size_t index, const std::string& project_id) {
  auto asset = QV_TRY(
      assets::ingest_generated_file(paths, data_folder, db, file, std::nullopt, "imported", false));
  QV_TRY(projects::link_assets_to_project(db, project_id, {asset.id}));
  // Taken only after the two calls above, which are given the database itself; conn then serves
  // both statements and the clock.
  auto conn = db.lock();
  QV_TRY(conn.execute("UPDATE assets SET name=?1, origin_path=NULL WHERE id=?2",
                      kDisplayNames[index], asset.id));
  QV_TRY(conn.execute(
      "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, "
      "'caption', ?3, 'bundled-example', ?4)",
      ids::new_ulid(conn.clock()), asset.id, assets::sample_caption_payload(index),
      conn.clock().unix_seconds()));
  return {};
}

}  // namespace

Result<OnboardingProject> create_onboarding_project(const assets::LibraryPaths& paths,
                                                    file_workspace::FileWorkspaceState* data_folder,
                                                    db::Database& db, const fs::path& samples_dir,
                                                    const std::string& project_id) {
  // The prefix is itself 11 bytes, so the bare "onboarding-" is the shortest id that passes.
  if (project_id.size() < 11 || project_id.size() > 80 || !project_id.starts_with(kPrefix)) {
    return fail(AppError::other("无效的示例项目标识"));
  }
  // For onboarding-a this gives onboarding:v2:onboarding-a, which is handed to insert_project and
  // compared with workspace_path on later calls.
  const std::string key = "onboarding:v2:" + project_id;
  const auto& table = assets::sample_table();
  std::error_code ec;
  for (std::size_t i = 0; i < 2; ++i) {
    if (!fs::is_regular_file(samples_dir / table[i].file_name, ec)) {
      return fail(AppError::other("示例素材缺失，请重新安装或使用自己的图片开始"));
    }
  }
  if (auto existing = QV_TRY(projects::get_project_summary(db, project_id))) {
    if (existing->workspace_path != key) return fail(AppError::other("此项目不是引导示例项目"));
    // Copied out first because the braces below are evaluated left to right and the summary is
    // moved by then.
    const auto members = existing->asset_count;
    return OnboardingProject{std::move(*existing), 0, members};
  }
  QV_TRY(projects::insert_project(db, project_id, "我的第一次创作", key, key, "blank"));
  QV_TRY(canvas::ensure_project_canvas(db, project_id));
  for (std::size_t i = 0; i < 2; ++i) {
    auto added =
        add_sample(paths, data_folder, db, samples_dir / table[i].file_name, i, project_id);
    if (!added) {
      (void)project_deletion::discard_project(db, project_id);
      return fail(std::move(added).error());
    }
  }
  // Read again after the loop so that the summary reflects the samples just linked.
  auto project = QV_TRY(projects::get_project_summary(db, project_id));
  if (!project) return fail(AppError::other("示例项目未能保存"));
  return OnboardingProject{std::move(*project), 2, 2};
}

std::string serialize_onboarding_project(const OnboardingProject& reply) {
  return "{\"project\":" + projects::serialize_project_summary(reply.project) +
         ",\"imported_count\":" + std::to_string(reply.imported_count) +
         ",\"member_count\":" + std::to_string(reply.member_count) + "}";
}

}  // namespace qv::core::onboarding
