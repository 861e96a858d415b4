// The canvas's template tools: the two buttons, their dialogs and what each does to the canvas.
import { useReactFlow } from '@xyflow/react';
import { useState } from 'react';
import { ulid, uuid } from '../common/ids';
import { notify } from '../common/notices';
import { addAssetsToProject, importImageBytes, workflowEncapsulate } from '../ipc/commands';
import type { ContainerBounds } from '../ipc/types';
import { isWorkflowElement, nodeIdOf } from '../workflow/board';
import { activeRun, WORKFLOW_CARD } from '../workflow/workflowDoc';
import type { SurfaceElement, WorkflowOverlay } from './useWorkflowOverlay';
import { placeTemplate, templateOfSelection, templateSize } from '../templates/canvasTemplate';
import { EncapsulateDialog, InsertTemplateDialog } from '../templates/CanvasTemplates';
import { templateMeta, type TemplateDoc } from '../templates/templateModel';

type Place = (size: { width: number; height: number }) => { x: number; y: number; inView: boolean };

export function useCanvasTemplates(args: {
  projectId: string;
  workflow: WorkflowOverlay;
  placeNew: Place;
  reveal: (r: { x: number; y: number; width: number; height: number }) => void;
  reload: () => void;
}) {
  const { projectId, workflow, placeNew, reveal, reload } = args;
  const flow = useReactFlow<SurfaceElement>();
  const [asking, setAsking] = useState<'insert' | 'encapsulate' | null>(null);

  const editable = () => {
    const session = workflow.session;
    if (!session) throw new Error('快速画布保存为项目后才能编辑工作流');
    if (activeRun(session.state.doc)) throw new Error('请先停止当前运行的工作流');
    return session;
  };

  const insert = async (doc: TemplateDoc) => {
    editable();
    const size = templateSize(doc);
    const at = placeNew(size);
    const placed = placeTemplate(doc, at, uuid);
    // The pictures the template carries become library pictures of this project first.
    for (const p of placed.pictures) {
      const asset = await importImageBytes(p.dataUrl, null, 'workflow-template');
      await addAssetsToProject(projectId, [asset.id]);
      const node = placed.nodes.find((n) => n.id === p.nodeId);
      if (!node) continue;
      const inputs = { ...(node.inputs as Record<string, unknown[]>) };
      inputs[p.port] = [...(inputs[p.port] ?? []), { assetId: asset.id }];
      node.inputs = inputs;
    }
    workflow.edit((d) => ({ ...d, nodes: [...d.nodes, ...placed.nodes] }));
    if (!at.inView) reveal({ ...at, ...size });
    notify(`已插入模板「${templateMeta(doc).name}」`);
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
      {asking === 'insert' && <InsertTemplateDialog onInsert={insert} onClose={() => setAsking(null)} />}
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
