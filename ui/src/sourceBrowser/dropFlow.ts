// One drop of a source-browser picture: claim the drag's analysis, capture the picture, then
// finish the analysis when the claim said so, else give the slot up. A failed claim only
// changes what the user is told; the picture is still captured.
import * as ipc from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset } from '../ipc/types';
import type { DropRecord } from './dropRecord';

export interface DropCommands {
  claim: (a: { dragId: string; imageUrl: string; pageUrl: string }) => Promise<boolean>;
  capture: (a: { imageUrl: string; pageUrl: string; projectId: string | null; dragId: string }) => Promise<Asset>;
  finish: (a: { dragId: string; assetId: string }) => Promise<string[]>;
  release: (a: { dragId: string }) => Promise<unknown>;
}

export const ipcDropCommands: DropCommands = {
  claim: ipc.claimSourceBrowserAnalysis,
  capture: ipc.captureSourceBrowserImage,
  finish: ipc.finishSourceBrowserAnalysis,
  release: ipc.releaseSourceBrowserAnalysis,
};

export interface DropOutcome {
  asset: Asset | null;
  /** The asset's label names after the analysis; null when there was none. */
  labels: string[] | null;
  /** What went wrong, for the notice; null when all went well. */
  problem: string | null;
}

export async function captureDrop(
  record: DropRecord,
  projectId: string | null,
  cmds: DropCommands = ipcDropCommands,
): Promise<DropOutcome> {
  const { dragId, imageUrl, pageUrl } = record;
  let claimed = false;
  let claimProblem: string | null = null;
  try {
    claimed = (await cmds.claim({ dragId, imageUrl, pageUrl })) === true;
  } catch (e) {
    claimProblem = errorText(e);
  }
  const release = () => cmds.release({ dragId }).catch(() => null);
  let asset: Asset;
  try {
    asset = await cmds.capture({ imageUrl, pageUrl, projectId, dragId });
  } catch (e) {
    await release();
    return { asset: null, labels: null, problem: `采集图片失败：${errorText(e)}` };
  }
  if (!claimed) {
    await release();
    return { asset, labels: null, problem: claimProblem && `图片已导入，未自动分类：${claimProblem}` };
  }
  try {
    const labels = await cmds.finish({ dragId, assetId: asset.id });
    return { asset, labels, problem: null };
  } catch (e) {
    return { asset, labels: null, problem: `图片已导入，自动分类失败：${errorText(e)}` };
  }
}
