// The library's views of prompts: the selection's prompts, its pack, and the prompted pictures.
import type { Asset, CanvasLocation } from '../ipc/types';
import { PackDialog } from './prompts/PackDialog';
import { PromptedView } from './prompts/PromptedView';
import { SelectionPrompts } from './prompts/SelectionPrompts';

export interface PromptsFor {
  kind: 'prompts' | 'pack' | 'prompted';
  ids: string[];
  assets: Asset[];
}

export function LibraryPrompts(props: {
  promptsFor: PromptsFor | null;
  setPromptsFor: (p: PromptsFor | null) => void;
  projects: { id: string; name: string }[];
  onChanged: () => void;
  onShowCard?: (at: CanvasLocation) => void;
}) {
  const { promptsFor, setPromptsFor, projects } = props;
  return (
    <>
      {promptsFor?.kind === 'prompts' && (
        <SelectionPrompts
          assets={promptsFor.assets}
          onClose={() => {
            setPromptsFor(null);
            props.onChanged();
          }}
        />
      )}
      {promptsFor?.kind === 'prompted' && <PromptedView onClose={() => setPromptsFor(null)} />}
      {promptsFor?.kind === 'pack' && (
        <PackDialog
          assetIds={promptsFor.ids}
          assets={promptsFor.assets}
          projects={projects}
          onOpenProject={(projectId) => {
            setPromptsFor(null);
            // The canvas opens without a card to centre on; the pack's card is placed in view.
            props.onShowCard?.({ projectId, nodeId: '', threadId: null });
          }}
          onClose={() => setPromptsFor(null)}
        />
      )}
    </>
  );
}
