// The label management commands of the classification panel: the label list, deleting labels
// (never while the engine works) and marking example pictures.
#include <algorithm>

#include "commands/local_classification.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/labels/asset_tags.h"
#include "core/labels/labels.h"
#include "core/labels/views.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;

namespace {

// Tells the user that a local classification or download task is running and has to be stopped
// before labels are deleted.
inline constexpr std::string_view kDeleteBusy = "已有本地分类或下载任务在运行，请先停止再删除标签";
// Tells the user that the selected assets do not belong to the current project.
inline constexpr std::string_view kOutsideProject = "所选素材不属于当前项目";

struct DeleteLabelsArgs {
  std::vector<std::string> tag_ids;
  static constexpr auto json_record =
      json::record({.name = "DeleteLabelsArgs"}, json::field("tagIds", &DeleteLabelsArgs::tag_ids));
};

// `positive` is one flag for the whole list, so marking some pictures as examples and others as
// counterexamples takes two calls.
struct LabelExampleArgs {
  std::string tag_id;
  std::vector<std::string> asset_ids;
  bool positive = false;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "LabelExampleArgs"}, json::field("tagId", &LabelExampleArgs::tag_id),
                   json::field("assetIds", &LabelExampleArgs::asset_ids),
                   json::field("positive", &LabelExampleArgs::positive),
                   json::field("projectId", &LabelExampleArgs::project_id));
};

using Rows = FamilyRows<ClassificationCommands>;

lib::Task<std::vector<core::labels::Label>> list_labels(ClassificationCommands c, CallContext ctx,
                                                        lib::NoArgs) {
  auto listed =
      co_await ctx.blocking([&] { return core::labels::list_classification_labels(*c.db); });
  co_return QV_CO_TRY(std::move(listed));
}

lib::Task<std::nullptr_t> delete_labels(ClassificationCommands c, CallContext ctx,
                                        DeleteLabelsArgs a) {
  // A run reads its labels once at its start; deleting under it would strand its writes.
  auto permit = c.classifier->run_permit().try_acquire();
  // try_acquire does not wait: with the permit taken, the command fails at once and no label is
  // deleted.
  if (!permit) co_return fail(other_error(std::string(kDeleteBusy)));
  // The permit is held across the whole deletion and given back inside the blocking work, whether
  // `r` is a success or an error. Releasing it before delete_labels returns would let a run start
  // on labels that are about to vanish.
  auto deleted = co_await ctx.blocking([&] {
    auto r = core::labels::delete_labels(*c.db, a.tag_ids);
    permit.release();
    return r;
  });
  QV_CO_TRY(std::move(deleted));
  // Reached after a successful deletion alone, since QV_CO_TRY has already returned on an error.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

lib::Task<std::nullptr_t> mark_examples(ClassificationCommands c, CallContext ctx,
                                        LabelExampleArgs a) {
  // The return type is spelled out because the body returns both a failure and the Result of the
  // write.
  auto marked = co_await ctx.blocking([&]() -> Result<void> {
    if (a.project_id) {
      const auto visible =
          QV_TRY(core::labels::project_classification_asset_ids(*c.db, *a.project_id));
      // One foreign id rejects the whole call before anything is written. With visible assets {a,
      // b} and a request for a, b and c, `outside` is true and neither a nor b is marked. An empty
      // list gives false and goes on to the write.
      const bool outside = std::ranges::any_of(
          a.asset_ids, [&](const std::string& id) { return !visible.contains(id); });
      if (outside) return fail(other_error(std::string(kOutsideProject)));
    }
    // Without a project_id the membership check is skipped, and the ids go to the write as they
    // came.
    return core::labels::set_label_examples(*c.db, a.tag_id, a.asset_ids, a.positive);
  });
  QV_CO_TRY(std::move(marked));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

}  // namespace

Result<void> register_local_classification_label_commands(lib::Dispatcher& dispatcher,
                                                          const DepsRef& deps) {
  Rows d(dispatcher, deps);
  QV_TRY(d.add("local_classification_labels", list_labels));
  QV_TRY(d.add("local_classification_delete_labels", delete_labels));
  QV_TRY(d.add("local_classification_example", mark_examples));
  return {};
}

}  // namespace qv::commands
