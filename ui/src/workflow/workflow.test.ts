import { beforeEach, describe, expect, it } from 'vitest';
import { installTestBackend, type TestBackend } from '../common/testBackend';
import {
  activeRun,
  asDoc,
  CONFLICT,
  CYCLE,
  INVALID,
  newWorkflowNode,
  withImageInput,
  withNode,
  withoutNode,
  withWire,
  WorkflowSession,
} from './workflowDoc';

describe('workflow session', () => {
  let b: TestBackend;
  let stored: { revision: number; document: unknown };
  let refuse: string | null;
  beforeEach(() => {
    stored = { revision: 0, document: { nodes: [], run: null, schema_version: 1 } };
    refuse = null;
    b = installTestBackend({
      canvas_workflow_get: () => stored,
      canvas_workflow_save: ({ revision, document }) => {
        if (refuse) throw new Error(refuse);
        if (revision !== stored.revision) throw new Error(CONFLICT);
        stored = { revision: stored.revision + 1, document };
        return stored.revision;
      },
    });
  });

  it('saves the whole document with the revision it holds', async () => {
    const s = new WorkflowSession('p');
    await s.load();
    const one = withNode(s.state.doc, newWorkflowNode('a', { x: 0, y: 0 }));
    await s.edit(one);
    await s.edit(withNode(one, { ...one.nodes[0], prompt: '猫' }));
    expect(b.argsOf('canvas_workflow_save').map((a) => a.revision)).toEqual([0, 1]);
    expect(s.state).toMatchObject({ revision: 2, error: null, conflict: false });
  });

  it.each([INVALID, CYCLE])('keeps the edit when refused with "%s", and saves it on retry', async (text) => {
    const s = new WorkflowSession('p');
    await s.load();
    const doc = withNode(s.state.doc, newWorkflowNode('a', { x: 0, y: 0 }));
    refuse = text;
    await s.edit(doc);
    expect(s.state).toMatchObject({ error: text, conflict: false, revision: 0 });
    expect(s.state.doc).toBe(doc);
    refuse = null;
    await s.retry();
    expect(s.state).toMatchObject({ error: null, revision: 1 });
    expect(stored.document).toEqual(doc);
  });

  it('on a conflict keeps the edit, stops saving, and drops it only when the user reloads', async () => {
    const s = new WorkflowSession('p');
    await s.load();
    stored = { revision: 4, document: { schema_version: 1, nodes: [{ id: 'theirs' }] } };
    const mine = withNode(s.state.doc, newWorkflowNode('mine', { x: 0, y: 0 }));
    await s.edit(mine);
    expect(s.state).toMatchObject({ error: CONFLICT, conflict: true });
    // Further edits stay in the page, unsent.
    const more = withNode(mine, newWorkflowNode('more', { x: 1, y: 0 }));
    await s.edit(more);
    await s.retry();
    expect(b.argsOf('canvas_workflow_save')).toHaveLength(1);
    expect(s.state.doc).toBe(more);
    await s.load();
    expect(s.state).toMatchObject({ revision: 4, conflict: false, error: null });
    expect(s.state.doc.nodes).toEqual([{ id: 'theirs' }]);
  });

  it('sends edits made during a save in one following save', async () => {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const first = b.handlers.canvas_workflow_save;
    b.handlers.canvas_workflow_save = async (a) => {
      if (stored.revision === 0) await gate;
      return first(a);
    };
    const s = new WorkflowSession('p');
    await s.load();
    const a = withNode(s.state.doc, newWorkflowNode('a', { x: 0, y: 0 }));
    const saving = s.edit(a);
    const ab = withNode(a, newWorkflowNode('b', { x: 1, y: 0 }));
    void s.edit(withNode(a, newWorkflowNode('x', { x: 1, y: 0 })));
    void s.edit(ab);
    release();
    await saving;
    expect(b.argsOf('canvas_workflow_save').map((x) => x.revision)).toEqual([0, 1]);
    expect(stored.document).toEqual(ab);
  });
});

describe('workflow document edits', () => {
  const doc = () =>
    withNode(
      withNode(asDoc({ nodes: [] }), newWorkflowNode('a', { x: 0, y: 0 })),
      newWorkflowNode('b', { x: 400, y: 0 }),
    );

  it('wires an output port into an input port once', () => {
    const d = withWire(withWire(doc(), 'a', 'text', 'b', 'text'), 'a', 'text', 'b', 'text');
    expect(d.nodes[1].inputs).toEqual({ text: [{ nodeId: 'a', portId: 'text' }] });
  });

  it('puts a library picture on an image port', () => {
    expect(withImageInput(doc(), 'a', 'asset-1').nodes[0].inputs).toEqual({ image: [{ assetId: 'asset-1' }] });
  });

  it('removing a card removes the references to it', () => {
    const d = withoutNode(withImageInput(withWire(doc(), 'a', 'text', 'b', 'text'), 'b', 'x'), 'a');
    expect(d.nodes.map((n) => n.id)).toEqual(['b']);
    expect(d.nodes[0].inputs).toEqual({ text: [], image: [{ assetId: 'x' }] });
  });

  it.each([
    [{ run: { id: 'r', status: 'running' } }, 'running'],
    [{ run: { id: 'r', status: 'done' } }, null],
    [
      {
        runs: [
          { id: 'r1', status: 'stopped' },
          { id: 'r2', status: 'waiting' },
        ],
      },
      'waiting',
    ],
    // With a run list the single run is not read.
    [{ runs: [], run: { id: 'r', status: 'running' } }, null],
  ])('active run of %j', (extra, status) => {
    expect(activeRun(asDoc({ nodes: [], ...extra }))?.status ?? null).toBe(status);
  });
});
