// A prompt card made from a pack sent to the canvas: its text, its pictures linked in, and files
// with no library row (a marked-up picture kept aside) as references of the card only.
import { reportError } from '../common/notices';
import type { PackForCanvas } from '../common/packHandoff';
import { engineForProvider, newDraft } from '../generation/requestBuilder';
import type { usePromptCards } from './usePromptCards';

export function promptFromPack(
  prompts: Pick<ReturnType<typeof usePromptCards>, 'addPrompt' | 'runner'>,
  pack: Omit<PackForCanvas, 'projectId'>,
): void {
  void prompts.addPrompt(pack.prompt).then(async (card) => {
    if (!card) return;
    if (pack.loose?.length || pack.ratio || pack.provider) {
      const d = prompts.runner.draftOf(card);
      const engine = pack.provider ? engineForProvider(pack.provider).id : d.engine;
      const loose = (pack.loose ?? []).map((r) => ({ ...r, nodeId: null, assetId: null }));
      prompts.runner.editDraft(card.id, {
        ...(engine === d.engine ? d : newDraft(d.prompt, engine)),
        ratio: pack.ratio ?? d.ratio,
        references: [...d.references, ...loose],
      });
    }
    for (const a of pack.references)
      await prompts.runner.dropAsset(card, a).catch((e: unknown) => reportError('添加参考图失败', e));
  });
}
