import { useEffect, useRef, useState } from 'react';
import { layerFonts } from '../ipc/commands';
import { fallbackFonts } from './text';

/** The fonts of this machine, the built-in list until the back end has answered. */
export function useLayerFonts() {
  const [fonts, setFonts] = useState<string[]>(fallbackFonts);
  const fontsNow = useRef(fonts);
  useEffect(() => {
    fontsNow.current = fonts;
  }, [fonts]);
  useEffect(() => {
    layerFonts().then(
      (list) => Array.isArray(list) && list.length > 0 && setFonts(list),
      () => {},
    );
  }, []);
  return { fonts, fontsNow };
}
