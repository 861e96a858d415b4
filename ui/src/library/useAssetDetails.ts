// What the detail panel reads about one asset: its tags, collections and analyses (each read on
// its own, so that a failing one shows its error alone), read again when the library or the
// asset's analyses change, and the other images of its generation session.
import { useEffect, useState } from 'react';
import {
  listAnalysesByAsset,
  listAssetCollections,
  listAssetTags,
  listGenerationGroup,
  onAnalysesChanged,
} from '../ipc/commands';
import type { Asset } from '../ipc/types';
import { errorText } from '../ipc/transport';

/** Runs the three reads; a failing one shows its error in its own section, not the others. */
async function loadDetails(id: string) {
  const settle = async <T>(p: Promise<T>) => {
    try {
      return { value: await p, error: null as string | null };
    } catch (e) {
      return { value: null, error: errorText(e) };
    }
  };
  const [tags, collections, analyses] = await Promise.all([
    settle(listAssetTags(id)),
    settle(listAssetCollections(id)),
    settle(listAnalysesByAsset(id)),
  ]);
  return { tags, collections, analyses };
}

export type LoadedDetails = Awaited<ReturnType<typeof loadDetails>>;

export function useAssetDetails(asset: Asset, version: number) {
  // The group read for another asset, session or library change is not shown.
  const groupKey = `${asset.id}\n${asset.generation_session_id ?? ''}\n${version}`;
  const [groupRead, setGroup] = useState<{ key: string; assets: Asset[]; error: string | null } | null>(null);
  const group = groupRead?.key === groupKey ? groupRead : null;
  const [loaded, setLoaded] = useState<LoadedDetails | null>(null);
  const [analysesVersion, setAnalysesVersion] = useState(0);

  useEffect(() => {
    let live = true;
    void loadDetails(asset.id).then((d) => live && setLoaded(d));
    return () => {
      live = false;
    };
  }, [asset.id, version, analysesVersion]);

  // The other images of a generation session: the grid shows only the newest of them.
  useEffect(() => {
    if (!asset.generation_session_id) return;
    let live = true;
    listGenerationGroup(asset.id).then(
      (assets) => live && setGroup({ key: groupKey, assets, error: null }),
      (e) => live && setGroup({ key: groupKey, assets: [], error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [asset.id, asset.generation_session_id, groupKey]);

  useEffect(() => {
    const off = onAnalysesChanged((m) => {
      if (!m.payload || m.payload.asset_id === asset.id) setAnalysesVersion((v) => v + 1);
    });
    return () => {
      off.then((f) => f()).catch(() => {});
    };
  }, [asset.id]);

  /** The analyses changed here: read them again. */
  const analysesChanged = () => setAnalysesVersion((v) => v + 1);
  return { loaded, group, analysesVersion, analysesChanged };
}
