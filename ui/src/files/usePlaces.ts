import { useCallback, useEffect, useState } from 'react';
import { fileWorkspaceStatus } from '../ipc/commands';

/** The folders kept as places to go, from the file workspace's settings. */
export function usePlaces() {
  const [places, setPlaces] = useState<string[]>([]);
  const loadPlaces = useCallback(() => {
    fileWorkspaceStatus().then(
      (s) => setPlaces(s.config.places),
      () => setPlaces([]),
    );
  }, []);
  useEffect(loadPlaces, [loadPlaces]);
  return { places, setPlaces };
}
