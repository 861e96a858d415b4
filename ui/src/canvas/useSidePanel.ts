// Which panel the right side shows. While a canvas is open, 外部引用 asked for from a notice opens
// the files panel on that list.
import { useEffect, useState } from 'react';
import { canvasesOpen, referencesAsked } from '../common/referencesLink';
import type { SidePanel } from './CanvasToolbar';

export function useSidePanel() {
  const [panel, setPanel] = useState<SidePanel>('threads');
  const [referencesAsk, setReferencesAsk] = useState(0);
  useEffect(() => {
    canvasesOpen.set((n) => n + 1);
    const stop = referencesAsked.subscribe(() => {
      setReferencesAsk(referencesAsked.get());
      setPanel('files');
    });
    return () => {
      stop();
      canvasesOpen.set((n) => n - 1);
    };
  }, []);
  return { panel, setPanel, referencesAsk };
}
