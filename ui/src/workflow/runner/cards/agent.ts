// The local agent card ("codex-cli", the default, and "local-ds") as a step of a workflow run: the
// agent card driver does the polling, answering and ingest, while the request id and the
// generation handles live in the run's step, so a reloaded window looks the request up by its id
// and never starts it again.
import { list, str } from '../../../common/payload';
import { getAssetsByIds, visualProfileList } from '../../../ipc/commands';
import { driveAgentStep, type AgentCalls, type AgentOutputs, type AgentRecord } from '../../agentCard/driver';
import { agentCalls, placeBeside } from '../../agentCard/host';
import { newRequestId } from '../../agentCard/ids';
import { imageProviderOf, transportOf } from '../../agentCard/inputs';
import { readStep, type AgentRun, type AgentStep } from '../../agentCard/runDoc';
import type { Asset } from '../../../ipc/types';
import type { CardDriver, Outputs, StepContext, StepHandle, StepOutcome, WorkflowNode } from '../types';
import { inputPictureIds } from '../inputs';
import { Aborted } from './wait';

export const NO_INSTRUCTION = '请先在提示词里写下要 Agent 做什么';
export const PROFILE_GONE = '连接的视觉设定已不可用，请重新选择';
const STOPPED_HERE = '已停止';

export interface LocalAgentDeps {
  calls: AgentCalls;
  paths: (assetIds: string[]) => Promise<string[]>;
  profileVersion: (profileId: string) => Promise<number | null>;
  place: (ctx: StepContext, assets: Asset[], nodeId: string, threadId: string) => Promise<string[]>;
  now: () => number;
  /** Milliseconds between the rounds of questions. */
  every?: number;
}

const defaults: LocalAgentDeps = {
  calls: agentCalls,
  paths: async (ids) => {
    if (ids.length === 0) return [];
    const byId = new Map((await getAssetsByIds(ids)).map((a) => [a.id, a.store_path]));
    return ids.map((id) => byId.get(id)).filter((p): p is string => !!p);
  },
  profileVersion: async (profileId) => (await visualProfileList({})).find((p) => p.id === profileId)?.version ?? null,
  place: (ctx, assets, nodeId, threadId) => placeBeside(ctx.projectId, ctx.doc(), assets, nodeId, threadId),
  now: Date.now,
};

export const isLocalAgent = (node: WorkflowNode) =>
  node.kind === 'agent' &&
  (node.agentTransport === undefined || node.agentTransport === 'codex-cli' || node.agentTransport === 'local-ds');

/** What the step keeps: the request and every generation it answered or started. */
export function handleOfStep(step: AgentStep): StepHandle {
  return {
    requestId: step.requestId,
    transport: step.transport,
    imageProvider: step.imageProvider,
    startedAt: step.startedAt,
    generations: step.generations,
  };
}

const stepOfHandle = (handle: StepHandle): AgentStep | null =>
  readStep({ ...handle, kind: 'agent', status: 'running' });

export function outputsOf(out: AgentOutputs): Outputs {
  const outputs: Outputs = {};
  outputs.text = { type: 'text', text: out.text ?? '', assetIds: out.assetIds };
  if (out.assetIds.length > 0 || out.imageNodeIds.length > 0)
    outputs.image = { type: 'image', assetIds: out.assetIds, nodeIds: out.imageNodeIds };
  if (out.sessionNodeIds.length > 0) outputs.session = { type: 'session', nodeIds: out.sessionNodeIds };
  return outputs;
}

export function localAgentDriver(given: Partial<LocalAgentDeps> = {}): CardDriver {
  const d = { ...defaults, ...given };

  /** Follows the request until it ends; `start` the input when it is still to be sent. */
  function follow(
    ctx: StepContext,
    step: AgentStep,
    start: Parameters<typeof driveAgentStep>[3],
  ): Promise<StepOutcome> {
    return new Promise<StepOutcome>((resolve, reject) => {
      let last = JSON.stringify(handleOfStep(step));
      const record: AgentRecord = {
        saveStep: async (run, sessionNodeId) => {
          const handle = handleOfStep(run.step);
          const text = JSON.stringify(handle);
          if (text === last && !sessionNodeId) return;
          last = text;
          let patch: Partial<WorkflowNode> | undefined;
          if (sessionNodeId) {
            const node = ctx.doc().nodes.find((n) => n.id === run.nodeId);
            const held = list(node?.sessionNodeIds).filter((x): x is string => typeof x === 'string');
            if (!held.includes(sessionNodeId)) patch = { sessionNodeIds: [...held, sessionNodeId] };
          }
          await ctx.saveHandle(handle, patch);
        },
        end: async (run, outputs) => {
          if (run.status === 'done' && outputs)
            resolve({ status: 'done', outputs: outputsOf(outputs), resultNodeIds: outputs.imageNodeIds });
          else
            resolve({
              status: 'failed',
              error: run.status === 'stopped' ? STOPPED_HERE : (run.step.error ?? 'Agent 运行失败'),
            });
        },
      };
      const run: AgentRun = {
        id: ctx.run.id,
        threadId: ctx.run.threadId,
        status: 'running',
        nodeId: str(ctx.node.id) ?? '',
        step,
      };
      const driver = driveAgentStep(
        {
          calls: d.calls,
          projectId: ctx.projectId,
          doc: () => ctx.doc(),
          // Every store goes through the step's record.
          save: () => Promise.reject(new Error('not used')),
          place: (assets, nodeId, threadId) => d.place(ctx, assets, nodeId, threadId),
          now: d.now,
          every: d.every,
        },
        run,
        record,
        start,
      );
      const live = driver.live.subscribe(() => {
        const s = driver.live.get();
        const event = s.events.at(-1)?.text;
        const parts = [s.notice ?? event ?? 'Agent 运行中…'];
        if (s.generations > 0) parts.push(`已提交生图 ${s.generations} 次`);
        ctx.progress(parts.join(' · '));
      });
      // Stopped or taken over: this window stops asking; the runner cancels by the handle.
      const onAbort = () => {
        live();
        driver.detach();
        reject(new Aborted());
      };
      if (ctx.signal.aborted) onAbort();
      else ctx.signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  return {
    accepts: isLocalAgent,
    async start(ctx) {
      const node = ctx.node;
      const instruction = str(node.prompt) ?? '';
      if (instruction.trim() === '') return { status: 'failed', error: NO_INSTRUCTION };
      const texts = ctx.inputs.texts.filter((t) => t.trim() !== '');
      const source = texts.length > 0 ? texts.join('\n\n') : instruction;
      const ids = inputPictureIds(ctx.inputs);
      const images = await d.paths(ids);
      let visualProfile = ctx.inputs.profile;
      const linked = str(node.visualProfileId);
      if (!visualProfile && linked) {
        const version = await d.profileVersion(linked);
        if (version === null) return { status: 'failed', error: PROFILE_GONE };
        visualProfile = { profileId: linked, version };
      }
      const transport = transportOf(node);
      const step: AgentStep = {
        kind: 'agent',
        status: 'starting',
        requestId: newRequestId(d.now()),
        transport,
        imageProvider: imageProviderOf(node),
        startedAt: d.now(),
        generations: {},
      };
      // The request id is stored before the start is sent: a window opened meanwhile finds it.
      await ctx.saveHandle(handleOfStep(step));
      return follow(ctx, step, {
        nodeId: str(node.id) ?? '',
        threadId: ctx.run.threadId,
        instruction,
        source,
        images,
        imageProvider: step.imageProvider,
        transport,
        visualProfile,
        locked: [],
        isolatedSession: ctx.isolatedSession,
      });
    },
    resume(ctx, handle) {
      const step = stepOfHandle(handle);
      // Without a request id nothing was sent.
      if (!step) return this.start(ctx);
      return follow(ctx, step, null);
    },
    async cancel(_ctx, handle) {
      const step = stepOfHandle(handle);
      if (!step) return;
      const open = Object.values(step.generations).filter((g) => !g.answered);
      await Promise.allSettled([d.calls.cancel(step.requestId), ...open.map((g) => d.calls.cancelJob(g.jobId))]);
    },
  };
}
