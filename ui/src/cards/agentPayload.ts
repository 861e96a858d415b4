// The Agent card's payload read defensively: it comes from the cloud through the back end.
import { list, num, obj, str } from '../common/payload';

export interface AgentView {
  status: string | null;
  progress: number | null;
  step: string | null;
  runtime: string | null;
  events: { seq: number; type: string; summary: string | null }[];
  approvals: { id: string; title: string | null; status: string; kind: string }[];
  clarifications: { id: string; question: string | null; status: string }[];
}

const LATEST_EVENTS = 3;

export function readAgentPayload(p: Record<string, unknown> | null): AgentView {
  const events = list(p?.events)
    .map(obj)
    .filter((e) => e !== null)
    .map((e) => ({ seq: num(e.seq) ?? 0, type: str(e.event_type) ?? '', summary: str(e.summary) }))
    .slice(-LATEST_EVENTS)
    .reverse();
  const approvals = list(p?.approvals)
    .map(obj)
    .filter((a) => a !== null)
    .map((a) => ({ id: str(a.id) ?? '', title: str(a.title), status: str(a.status) ?? '', kind: str(a.kind) ?? '' }));
  const clarifications = list(p?.clarifications)
    .map(obj)
    .filter((c) => c !== null)
    .map((c) => ({ id: str(c.id) ?? '', question: str(c.question), status: str(c.status) ?? '' }));
  const progress = num(p?.progress);
  return {
    status: str(p?.status),
    progress: progress === null ? null : Math.max(0, Math.min(100, progress)),
    step: str(p?.current_step),
    runtime: str(p?.agent_runtime),
    events,
    approvals,
    clarifications,
  };
}

export const STATUS_TEXT: Record<string, string> = {
  running: '运行中',
  querying: '查询中',
  done: '已完成',
  failed: '失败',
  cancelled: '已取消',
  creating: '创建中',
  queued: '排队中',
  waiting: '等待中',
  completed: '已完成',
  pending: '待处理',
  approved: '已批准',
  rejected: '已拒绝',
  answered: '已回答',
  // A cloud agent run's own statuses.
  uploading: '上传中',
  succeeded: '已完成',
  awaiting_approval: '等待批准',
  awaiting_clarification: '等待回答',
  awaiting_local_task: '等待本机生成',
  awaiting_result_feedback: '等待确认结果',
};

export const statusText = (s: string | null): string => (s === null ? '未运行' : (STATUS_TEXT[s] ?? s));
