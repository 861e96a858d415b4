// The visual-profile card: its pictures and written requirements become a draft profile under the
// card's own scope, and the run then waits for the person to confirm that draft on the card.
// An extraction has no handle of its own: a reloaded window finds what it left by listing the
// card's scope, and with nothing there the run waits to be rerun or skipped.
import { str } from '../../../common/payload';
import {
  codexDescribeAsset,
  visualProfileExtractInputs,
  visualProfileInputPreview,
  visualProfileList,
} from '../../../ipc/commands';
import { errorText } from '../../../ipc/transport';
import type { VisualProfileSummary } from '../../../ipc/types';
import { DESCRIBE_PROVIDER } from '../../../visual_profile/profileModel';
import {
  DESCRIBE_INSTRUCTION,
  progressText,
  runStepExtract,
  stepScope,
  type StepCalls,
} from '../../../visual_profile/stepModel';
import { inputPictureIds } from '../inputs';
import type { CardDriver, Outputs, StepContext, StepHandle, StepOutcome } from '../types';

export const AWAITING_CONFIRMATION = '请核对视觉设定草稿，然后点「确认并继续」';
export const EXTRACTION_LOST = '未找到这次提炼的结果，请重新提炼或跳过';
export const NO_PROFILE_NAME = '请先填写视觉设定名称';
/** The output port the card hands its profile on by. */
export const PROFILE_PORT = 'visual-profile';

/** The scope text the back end keeps a card's versions under. */
export const scopeFolder = (scopeKey: string) => `workflow:${scopeKey}`;

export const profileOutputs = (profileId: string, version: number): Outputs => ({
  [PROFILE_PORT]: { type: 'visual-profile', profileId, version },
});

export interface ProfileDeps {
  calls: StepCalls<{ id: string; version: number; status?: string }>;
  list: (folderId: string) => Promise<VisualProfileSummary[]>;
  now: () => number;
}

const defaults: ProfileDeps = {
  calls: {
    preview: (assetIds, requirements) => visualProfileInputPreview({ assetIds, requirements }),
    describe: (assetId) =>
      codexDescribeAsset({ assetId, instruction: DESCRIBE_INSTRUCTION, provider: DESCRIBE_PROVIDER }),
    extract: (args) => visualProfileExtractInputs(args),
  },
  list: (folderId) => visualProfileList({ folderId }),
  now: () => Date.now(),
};

const STOPPED: StepOutcome = { status: 'failed', error: '已停止' };

export function visualProfileDriver(deps: Partial<ProfileDeps> = {}): CardDriver {
  const d = { ...defaults, ...deps };

  /** A draft waits for the person; one confirmed meanwhile (in the profile panel) is taken as it is. */
  async function settle(
    ctx: StepContext,
    handle: StepHandle,
    p: { id: string; version: number; status?: string },
  ): Promise<StepOutcome> {
    if (p.status === 'confirmed') return { status: 'done', outputs: profileOutputs(p.id, p.version) };
    await ctx.saveHandle({ ...handle, profileId: p.id, version: p.version });
    return { status: 'waiting', reason: AWAITING_CONFIRMATION };
  }

  return {
    accepts: (node) => node.kind === 'visual-profile',
    async start(ctx) {
      const name = str(ctx.node.profileName) ?? '';
      if (name.trim() === '') return { status: 'failed', error: NO_PROFILE_NAME };
      const nodeId = str(ctx.node.id) ?? '';
      const requirements = [str(ctx.node.prompt) ?? '', ...ctx.inputs.texts]
        .filter((t) => t.trim() !== '')
        .join('\n\n');
      const assetIds = inputPictureIds(ctx.inputs);
      const handle: StepHandle = { profileScope: stepScope(ctx.projectId, nodeId), sentAt: d.now() };
      await ctx.saveHandle(handle);
      let made;
      try {
        made = await runStepExtract({ projectId: ctx.projectId, nodeId, name, assetIds, requirements }, d.calls, (p) =>
          ctx.progress(progressText(p)),
        );
      } catch (e) {
        return { status: 'failed', error: errorText(e) };
      }
      // Stopped meanwhile: the draft stays in the profile panel, the run ignores it.
      if (ctx.signal.aborted) return STOPPED;
      return settle(ctx, handle, made);
    },
    async resume(ctx, handle) {
      const scope = str(handle.profileScope) ?? stepScope(ctx.projectId, str(ctx.node.id) ?? '');
      const since = typeof handle.sentAt === 'number' ? handle.sentAt : 0;
      const versions = await d.list(scopeFolder(scope));
      const wanted = str(handle.profileId);
      // The draft this step made, else the newest one made under the card's scope since it was sent
      // (created times are whole seconds).
      const found = wanted
        ? versions.find((p) => p.id === wanted)
        : versions.filter((p) => p.createdAt * 1000 >= since - 1000).sort((a, b) => b.version - a.version)[0];
      if (!found) return { status: 'waiting', reason: EXTRACTION_LOST };
      return settle(ctx, handle, found);
    },
    // An extraction has no cancel: it runs to its end and a stopped run ignores it.
    cancel: () => Promise.resolve(),
  };
}
