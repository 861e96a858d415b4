import { beforeEach, describe, expect, it } from 'vitest';
import { installTestBackend, type TestBackend } from '../common/testBackend';
import { forgetRememberedCards, locateAsset } from './locate';

describe("finding a picture's card", () => {
  let b: TestBackend;
  let byAsset: unknown;
  let nodeStands: boolean;
  beforeEach(() => {
    forgetRememberedCards();
    nodeStands = true;
    byAsset = { projectId: 'p', nodeId: 'n1', threadId: 't' };
    b = installTestBackend({
      project_canvas_for_asset: () => byAsset,
      project_canvas_for_node: (a) => {
        if (!nodeStands) throw new Error(`not found: visible canvas node ${String(a.nodeId)}`);
        return { projectId: a.projectId, nodeId: a.nodeId, threadId: a.threadId };
      },
    });
  });
  const commands = () => b.calls.map(([c]) => c);

  it('confirms a remembered card instead of asking by picture again', async () => {
    await locateAsset('a');
    // Two visible cards now show the picture, so asking by picture would fail.
    byAsset = null;
    b.handlers.project_canvas_for_asset = () => {
      throw new Error('project canvas: asset a belongs to multiple visible canvas nodes');
    };
    expect(await locateAsset('a')).toEqual({ projectId: 'p', nodeId: 'n1', threadId: 't' });
    expect(commands()).toEqual(['project_canvas_for_asset', 'project_canvas_for_node']);
    expect(b.argsOf('project_canvas_for_node')[0]).toEqual({ projectId: 'p', threadId: 't', nodeId: 'n1' });
  });

  it('asks afresh when the remembered card was hidden, and forgets a picture no card shows', async () => {
    await locateAsset('a');
    nodeStands = false;
    byAsset = { projectId: 'p', nodeId: 'n2', threadId: 't' };
    expect(await locateAsset('a')).toMatchObject({ nodeId: 'n2' });
    byAsset = null;
    nodeStands = false;
    expect(await locateAsset('a')).toBeNull();
    expect(await locateAsset('a')).toBeNull();
    expect(commands()).toEqual([
      'project_canvas_for_asset',
      'project_canvas_for_node',
      'project_canvas_for_asset',
      'project_canvas_for_node',
      'project_canvas_for_asset',
      'project_canvas_for_asset',
    ]);
  });

  it('never confirms a card outside any thread, which the node lookup cannot take', async () => {
    byAsset = { projectId: 'p', nodeId: 'ref', threadId: null };
    await locateAsset('a');
    await locateAsset('a');
    expect(commands()).toEqual(['project_canvas_for_asset', 'project_canvas_for_asset']);
  });
});
