// The canvas's template tools: the two buttons, their dialogs and what each does to the canvas.
import { useReactFlow } from '@xyflow/react';
import { useRef, useState } from 'react';
import { ulid, uuid } from '../common/ids';
import { notify } from '../common/notices';
import { addAssetsToProject, importImageBytes, workflowEncapsulate } from '../ipc/commands';
import type { ContainerBounds } from '../ipc/types';
import { isWorkflowElement, nodeIdOf } from '../workflow/board';
import { activeRun, WORKFLOW_CARD } from '../workflow/workflowDoc';
import { runnerFor } from '../workflow/runner/service';
import { checkWorkflowDocument } from '../workflow/runner/validate';
import type { SurfaceElement, WorkflowOverlay } from './useWorkflowOverlay';
import { placeTemplate, templateOfSelection, templateSize, type PlacedTemplate } from '../templates/canvasTemplate';
import { EncapsulateDialog, InsertTemplateDialog, type RunTemplate } from '../templates/CanvasTemplates';
import { templateMeta, type TemplateDoc } from '../templates/templateModel';
import { filledTemplate } from '../templates/templateRun';

type Place = (size: { width: number; height: number }) => { x: number; y: number; inView: boolean };

export function useCanvasTemplates(args: {
  projectId: string;
  /** The focused thread, which a template run goes on (else a new one). */
  threadId: string | null;
  workflow: WorkflowOverlay;
  placeNew: Place;
  reveal: (r: { x: number; y: number; width: number; height: number }) => void;
  reload: () => void;
}) {
  const { projectId, threadId, workflow, placeNew, reveal, reload } = args;
  const flow = useReactFlow<SurfaceElement>();
  const [asking, setAsking] = useState<'insert' | 'encapsulate' | null>(null);

  const editable = () => {
    const session = workflow.session;
    if (!session) throw new Error('快速画布保存为项目后才能编辑工作流');
    if (activeRun(session.state.doc)) throw new Error('请先停止当前运行的工作流');
    return session;
  };

  /** The template's pictures become library pictures of this project, put on their cards' ports. */
  const importPictures = async (
    placed: PlacedTemplate,
    names: Map<string, string> = new Map(),
    progress: (text: string) => void = () => {},
  ) => {
    for (const [i, p] of placed.pictures.entries()) {
      progress(`正在导入图片 ${i + 1}/${placed.pictures.length}…`);
      const asset = await importImageBytes(p.dataUrl, names.get(p.dataUrl) ?? null, 'workflow-template');
      await addAssetsToProject(projectId, [asset.id]);
      const node = placed.nodes.find((n) => n.id === p.nodeId);
      if (!node) continue;
      const inputs = { ...(node.inputs as Record<string, unknown[]>) };
      inputs[p.port] = [...(inputs[p.port] ?? []), { assetId: asset.id }];
      node.inputs = inputs;
    }
  };

  const insert = async (doc: TemplateDoc) => {
    editable();
    const size = templateSize(doc);
    const at = placeNew(size);
    const placed = placeTemplate(doc, at, uuid);
    await importPictures(placed);
    workflow.edit((d) => ({ ...d, nodes: [...d.nodes, ...placed.nodes] }));
    if (!at.inView) reveal({ ...at, ...size });
    notify(`已插入模板「${templateMeta(doc).name}」`);
  };

  // Cards a template run inserted whose start was then refused: another try starts them, not new ones.
  const inserted = useRef<{ template: TemplateDoc; ids: string[] } | null>(null);

  const startRun = async (ids: string[]) => {
    const refused = await runnerFor(projectId).start('cards', undefined, threadId, ids);
    if (refused) throw new Error(refused);
    inserted.current = null;
  };

  const run: RunTemplate = async (template, fill, progress) => {
    const session = editable();
    const earlier = inserted.current;
    if (earlier?.template === template && earlier.ids.every((id) => session.state.doc.nodes.some((n) => n.id === id)))
      return startRun(earlier.ids);
    const filled = filledTemplate(template, fill);
    if ('error' in filled) throw new Error(filled.error);
    const size = templateSize(filled.doc);
    const at = placeNew(size);
    const placed = placeTemplate(filled.doc, at, uuid);
    const ids = placed.nodes.map((n) => n.id as string);
    // Whatever would refuse the save or the start is said before anything is imported or saved.
    const next = { ...session.state.doc, nodes: [...session.state.doc.nodes, ...placed.nodes] };
    const bad = checkWorkflowDocument(next);
    if (!bad.ok) throw new Error(bad.error);
    const refused = runnerFor(projectId).refusal(next, 'cards', ids);
    if (refused) throw new Error(refused);
    const names = new Map(
      Object.values(fill.images)
        .flat()
        .flatMap((p) => (p.fileName ? [[p.dataUrl, p.fileName] as const] : [])),
    );
    await importPictures(placed, names, progress);
    progress('正在插入卡片…');
    const err = await session.commit({ ...session.state.doc, nodes: [...session.state.doc.nodes, ...placed.nodes] });
    if (err) throw new Error(err);
    inserted.current = { template, ids };
    if (!at.inView) reveal({ ...at, ...size });
    progress('正在开始运行…');
    await startRun(ids);
    notify(`已开始运行模板「${templateMeta(template).name}」`);
  };

  const selection = () => flow.getNodes().filter((n) => n.selected);

  const encapsulate = async (name: string, asTemplate: boolean) => {
    const session = editable();
    const chosen = selection();
    const members = chosen.map((n) => (isWorkflowElement(n.id) ? nodeIdOf(n.id) : n.id));
    // Workflow cards are sized by what they show: the container is drawn around their measured size.
    const bounds: ContainerBounds[] = chosen
      .filter((n) => isWorkflowElement(n.id))
      .map((n) => ({
        id: nodeIdOf(n.id),
        x: n.position.x,
        y: n.position.y,
        width: n.measured?.width ?? n.width ?? WORKFLOW_CARD.width,
        height: n.measured?.height ?? n.height ?? WORKFLOW_CARD.height,
      }));
    const template = asTemplate
      ? templateOfSelection(session.state.doc, new Set(members), name, `tpl-${ulid()}`)
      : null;
    await workflowEncapsulate({
      projectId,
      revision: session.state.revision,
      name,
      members,
      bounds,
      template,
    });
    await session.load();
    reload();
    notify(template ? `已封装为工作流「${name}」，并保存为模板` : `已封装为工作流「${name}」`);
  };

  const openEncapsulate = () => {
    if (selection().length === 0) notify('先选中要封装的卡片');
    else setAsking('encapsulate');
  };

  const buttons = (
    <>
      <button
        onClick={() => setAsking('insert')}
        disabled={!workflow.session || workflow.readOnly}
        data-testid="tpl-insert-open"
      >
        插入模板
      </button>
      <button
        onClick={openEncapsulate}
        disabled={!workflow.session || workflow.readOnly}
        data-testid="encapsulate-open"
      >
        封装为工作流
      </button>
    </>
  );

  const dialogs = (
    <>
      {asking === 'insert' && (
        <InsertTemplateDialog
          onInsert={insert}
          onRun={run}
          onClose={() => {
            inserted.current = null;
            setAsking(null);
          }}
        />
      )}
      {asking === 'encapsulate' && (
        <EncapsulateDialog
          count={selection().length}
          projectId={projectId}
          onRunsStopped={() => void workflow.session?.load()}
          templatePossible={
            workflow.session !== null &&
            templateOfSelection(
              workflow.session.state.doc,
              new Set(selection().map((n) => (isWorkflowElement(n.id) ? nodeIdOf(n.id) : n.id))),
              'x',
              'x',
            ) !== null
          }
          onEncapsulate={encapsulate}
          onClose={() => setAsking(null)}
        />
      )}
    </>
  );
  return { buttons, dialogs };
}
