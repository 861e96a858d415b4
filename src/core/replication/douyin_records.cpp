/*
 * Serves the page's Douyin actions on acquisition records. Dispatch checks that a named record
 * belongs to the project and has the right kind; create stores a new record, then joins login and
 * retry in start_douyin_acquisition, which launches the task and puts it in the slot. Stored
 * records keep the last written state, the slot holds the live task, and the list compares the
 * two. Slot fields are used under its non-recursive mutex, which is held while the launcher and
 * abort() run, so neither may lock it again on the same thread.
 */
#include "core/replication/douyin_records.h"

#include "core/replication/cases.h"
#include "core/replication/records.h"

namespace qv::core::replication {
using nlohmann::json;

namespace {

bool slot_busy(const AcquisitionSlot& slot) { return slot.task && !slot.task->finished(); }

struct DouyinListQuery {
  std::string case_id;  // empty: every case
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("DouyinListQuery"), lenient("caseId", &DouyinListQuery::case_id));
};

struct DouyinCreateRequest {
  json case_id;  // a text names the case; stored as sent
  std::string text;
  static constexpr auto json_record = ::qv::json::record(
      lenient_record("DouyinCreateRequest"), lenient("caseId", &DouyinCreateRequest::case_id),
      lenient("text", &DouyinCreateRequest::text));
};

Result<json> list_douyin_acquisitions(const DouyinContext& ctx, std::string_view project_id,
                                      const json& data) {
  auto records = QV_TRY(load_project_records(ctx.store.root, project_id));
  const auto query = read_record<DouyinListQuery>(data);
  std::vector<json> kept;
  for (auto& r : records) {
    const auto acquisition = read_record<DouyinRecord>(r);
    if (acquisition.kind != "douyin") continue;
    if (!query.case_id.empty() && acquisition.case_id != query.case_id) continue;
    const std::string& state = acquisition.state;
    if (state == "starting" || state == "waiting" || state == "downloading") {
      // A stored active state counts only while the slot runs this very record. In a new process
      // the slot is empty, so a record left at "downloading" is shown as interrupted. The change
      // is made to the returned copy, not to the store.
      std::lock_guard lock(ctx.slot->mutex());
      if (!(ctx.slot->id == acquisition.id && slot_busy(*ctx.slot))) {
        r["state"] = "interrupted";
        r["message"] = "获取已中断，可重新获取";
      }
    }
    kept.push_back(std::move(r));
  }
  sort_by_created_at(kept, /*newest_first=*/true);
  return json(std::move(kept));
}

Result<json> create_douyin_acquisition(const DouyinContext& ctx, std::string_view project_id,
                                       const json& data) {
  const auto request = read_record<DouyinCreateRequest>(data);
  // A case that already has a reference video takes no second one. A caseId that is no text, such
  // as null, skips this check.
  if (request.case_id.is_string()) {
    auto found = QV_TRY(
        load_replication_case(ctx.store.root, request.case_id.get<std::string>(), project_id));
    if (!read_record<RecordLinks>(found).reference_id.empty()) {
      return fail(AppError::other("此任务已有参考视频，请新建任务"));
    }
  }
  // Only a text holds a link, so the share text stored is always the text sent.
  auto link = QV_TRY(parse_douyin_share_text(request.text, *ctx.hosts));
  json record = record_document(DouyinRecord{.id = new_replication_record_id(),
                                             .kind = "douyin",
                                             .project_id = std::string(project_id),
                                             .case_id = request.case_id,
                                             .source_url = link.href(),
                                             .share_text = request.text,
                                             .state = "starting",
                                             .created_at = now_rfc3339(*ctx.store.clock)});
  // Stored before the start, which updates the record by its id. When the start is refused, say
  // because the slot is busy, the record stays at "starting"; the list shows it as interrupted and
  // it can be retried.
  QV_TRY(write_record_atomically(ctx.store, record));
  return start_douyin_acquisition(ctx, std::move(record), /*login=*/false);
}

Result<json> cancel_douyin_acquisition(const DouyinContext& ctx, const std::string& id,
                                       std::string_view project_id) {
  std::lock_guard lock(ctx.slot->mutex());
  // Only the task of this record is aborted; cancelling an older record leaves a running one
  // alone.
  if (ctx.slot->id == id && ctx.slot->task) ctx.slot->task->abort();
  // Read after the abort, with the lock held: a record that reached "ready" in the meantime is
  // returned as it is instead of being marked cancelled.
  auto record = QV_TRY(load_record_for_project(ctx.store.root, id, project_id));
  if (read_record<RecordHead>(record).state == "ready") return record;
  return update_replication_record(ctx.store, id,
                                   json{{"state", "cancelled"}, {"message", "已取消视频获取"}});
}

}  // namespace

Result<json> start_douyin_acquisition(const DouyinContext& ctx, json record, bool login) {
  std::lock_guard lock(ctx.slot->mutex());
  if (slot_busy(*ctx.slot)) return fail(AppError::other("已有抖音获取任务，请先完成或取消"));
  const auto head = read_record<RecordHead>(record);
  if (head.state == "ready") return record;
  // Refused before the record changes: nothing would advance it.
  if (!ctx.launcher) return fail(AppError::other(kNoAcquisitionWindow));
  const std::string id = head.id;
  auto updated =
      QV_TRY(update_replication_record(ctx.store, id,
                                       json{{"state", "starting"},
                                            {"message", "正在打开抖音页面"},
                                            {"startedAt", now_rfc3339(*ctx.store.clock)}}));
  // The lock is held from the busy check to the assignment below, so two starts cannot both pass.
  // If the launcher fails, the slot keeps its former values and the stored state remains
  // "starting".
  auto task = QV_TRY(ctx.launcher(AcquisitionStart{ctx.store, id, std::move(record), login}));
  ctx.slot->id = id;
  ctx.slot->task = std::move(task);
  return updated;
}

Result<json> dispatch_douyin_action(const DouyinContext& ctx, std::string_view action,
                                    std::string_view project_id, const json& data) {
  if (action == "douyin-list") return list_douyin_acquisitions(ctx, project_id, data);
  if (action == "douyin-create") return create_douyin_acquisition(ctx, project_id, data);
  // List and create are answered above because neither names a stored record; from here on an id
  // is needed.
  const std::string id = read_record<RecordRequest>(data).id;
  auto record = QV_TRY(load_record_for_project(ctx.store.root, id, project_id));
  if (read_record<RecordHead>(record).kind != "douyin") {
    return fail(AppError::other("不是抖音获取记录"));
  }
  if (action == "douyin-login") return start_douyin_acquisition(ctx, std::move(record), true);
  if (action == "douyin-retry") return start_douyin_acquisition(ctx, std::move(record), false);
  if (action == "douyin-cancel") return cancel_douyin_acquisition(ctx, id, project_id);
  return fail(AppError::other("未知抖音获取操作"));
}

}  // namespace qv::core::replication
