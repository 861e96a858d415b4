// When the guide shows: by itself on the first open of an empty library, and whenever settings asks.
import { useEffect, useState } from 'react';
import { useStore } from '../common/store';
import { countAssets } from '../ipc/commands';
import { guideRequested, seen } from './guideModel';

export function useGuide(connected: boolean) {
  const [open, setOpen] = useState(false);
  const asked = useStore(guideRequested);
  const [handled, setHandled] = useState(asked);
  if (asked !== handled) {
    setHandled(asked);
    setOpen(true);
  }
  useEffect(() => {
    if (!connected || seen()) return;
    let live = true;
    countAssets().then(
      (n) => live && n === 0 && !seen() && setOpen(true),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [connected]);
  return { open, close: () => setOpen(false) };
}
