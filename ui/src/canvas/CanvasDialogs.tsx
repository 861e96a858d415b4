// The dialogs a canvas opens over its surface: new thread, new prompt card, new group, a group's
// name and role, taking a picture out of the project, marking a picture up, and the prompt cards'
// own dialogs.
import { AnnotateDialog } from '../annotate/AnnotateDialog';
import { TextPrompt } from '../common/Modal';
import { GenerationDialogs } from '../generation/PromptCard';
import type { PromptRunner } from '../generation/runner';
import type { Asset, CanvasGroup, CanvasGroupRole, CanvasNode, DeleteMode } from '../ipc/types';
import { GroupDialog, RemoveAssetDialog } from './menus';

export type Asking = 'thread' | 'prompt' | 'group' | null;

export function CanvasDialogs(props: {
  asking: Asking;
  /** The asked dialog closed, confirmed or not. */
  onAsked: () => void;
  threadCount: number;
  onCreateThread: (title: string) => void;
  onAddPrompt: (text: string) => void;
  onMakeGroup: (name: string, role: CanvasGroupRole | null) => void;
  removing: Asset | null;
  onRemoveAsset: (mode: DeleteMode) => void;
  onCancelRemoving: () => void;
  annotating: Asset | null;
  /** The marked-up picture kept in the library. */
  onAnnotationSaved: () => void;
  /** The marked-up picture kept aside, for a new prompt card of this canvas. */
  onUseAnnotation: (reference: Asset) => void;
  onCloseAnnotating: () => void;
  editingGroup: CanvasGroup | null;
  onSaveGroup: (name: string, role: CanvasGroupRole | null) => void;
  onCancelGroup: () => void;
  runner: PromptRunner;
  nodes: CanvasNode[];
}) {
  const { asking, onAsked } = props;
  return (
    <>
      {asking === 'thread' && (
        <TextPrompt
          title="新建线程"
          label="线程名称"
          initial={`线程 ${props.threadCount + 1}`}
          onSubmit={(title) => {
            onAsked();
            props.onCreateThread(title);
          }}
          onCancel={onAsked}
        />
      )}
      {asking === 'prompt' && (
        <TextPrompt
          title="新建提示词卡"
          label="提示词"
          confirm="添加"
          onSubmit={(t) => {
            onAsked();
            props.onAddPrompt(t);
          }}
          onCancel={onAsked}
        />
      )}
      {props.removing && (
        <RemoveAssetDialog asset={props.removing} onCancel={props.onCancelRemoving} onConfirm={props.onRemoveAsset} />
      )}
      {props.annotating && (
        <AnnotateDialog
          asset={props.annotating}
          onSaved={props.onAnnotationSaved}
          onUseAsReference={(_, reference) => props.onUseAnnotation(reference)}
          onClose={props.onCloseAnnotating}
        />
      )}
      {asking === 'group' && (
        <GroupDialog
          onSubmit={(name, role) => {
            onAsked();
            props.onMakeGroup(name, role);
          }}
          onCancel={onAsked}
        />
      )}
      <GenerationDialogs runner={props.runner} nodes={props.nodes} />
      {props.editingGroup && (
        <GroupDialog editing={props.editingGroup} onSubmit={props.onSaveGroup} onCancel={props.onCancelGroup} />
      )}
    </>
  );
}
