// The profiles of one library folder and the one open in detail: the list, the draft's edited
// rules, local and cloud extraction, save/confirm/archive, share files, and the questions asked
// before edits of a draft are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { notify, reportError } from '../common/notices';
import {
  codexDescribeAsset,
  getAssetsByIds,
  saveDialog,
  visualProfileCloudExtract,
  visualProfileConfirm,
  visualProfileDelete,
  visualProfileExport,
  visualProfileExtract,
  visualProfileGet,
  visualProfileImport,
  visualProfileList,
  visualProfilePreview,
  visualProfileUpdateDraft,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { Asset, VisualProfileDetailReply, VisualProfileSummary } from '../ipc/types';
import {
  DESCRIBE_INSTRUCTION,
  DESCRIBE_PROVIDER,
  draftPayload,
  editableRules,
  newRule,
  readShareFile,
  runCloudExtract,
  type CloudProgress,
  type EditableRule,
} from './profileModel';

/** A question asked before something is dropped or archived. */
export interface Ask {
  text: string;
  yes: string;
  onYes: () => void;
}

export function useVisualProfiles(folderId: string, onClose: () => void) {
  const [list, setList] = useState<VisualProfileSummary[] | null>(null);
  const [detail, setDetail] = useState<VisualProfileDetailReply | null>(null);
  const [rules, setRules] = useState<EditableRule[]>([]);
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [cloud, setCloud] = useState<CloudProgress | null>(null);
  const stopCloud = useRef(false);
  const [assets, setAssets] = useState<Map<string, Asset>>(new Map());

  const reload = useCallback(async () => {
    try {
      setList(await visualProfileList({ folderId: null }));
    } catch (e) {
      setError(errorText(e));
    }
  }, []);

  useEffect(() => {
    let live = true;
    visualProfileList({ folderId: null }).then(
      (l) => live && setList(l),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  const show = useCallback((d: VisualProfileDetailReply) => {
    setDetail(d);
    setRules(editableRules(d.rules));
    setDirty(false);
    setError(null);
    const ids = new Set<string>(d.sourceAssetIds);
    for (const r of d.rules) for (const id of [...r.supportingAssetIds, ...r.opposingAssetIds]) ids.add(id);
    for (const t of d.contentThemes) for (const id of t.supportingAssetIds) ids.add(id);
    for (const c of d.conflicts) for (const id of [...c.sideA.assetIds, ...c.sideB.assetIds]) ids.add(id);
    for (const dir of d.candidateDirections) for (const id of dir.supportingAssetIds) ids.add(id);
    if (ids.size === 0) return setAssets(new Map());
    getAssetsByIds([...ids]).then(
      (found) => setAssets(new Map(found.map((a) => [a.id, a]))),
      () => setAssets(new Map()),
    );
  }, []);

  /** Runs one call with its progress label; a refusal is shown and leaves the page as it was. */
  const run = async <T>(label: string, fn: () => Promise<T>): Promise<T | undefined> => {
    setBusy(label);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(errorText(e));
      return undefined;
    } finally {
      setBusy(null);
    }
  };

  const [ask, setAsk] = useState<Ask | null>(null);
  // Closing with unsaved edits of a draft asks first.
  const requestClose = () => {
    if (dirty) setAsk({ text: '草稿有未保存的修改，仍要关闭吗？', yes: '放弃修改', onYes: onClose });
    else onClose();
  };

  const open = (id: string) => {
    const go = () => void run('正在读取…', () => visualProfileGet({ profileId: id })).then((d) => d && show(d));
    if (dirty) setAsk({ text: '草稿有未保存的修改，仍要离开吗？', yes: '放弃修改', onYes: go });
    else go();
  };

  const adopt = async (d: VisualProfileDetailReply | undefined) => {
    if (!d) return;
    show(d);
    await reload();
  };

  const extractLocal = () => run('正在本地提炼…', () => visualProfileExtract({ folderId })).then(adopt);

  const extractCloud = async () => {
    stopCloud.current = false;
    setError(null);
    setCloud({ phase: 'preview' });
    try {
      const d = await runCloudExtract(
        folderId,
        {
          preview: (folderId) => visualProfilePreview({ folderId }),
          describe: (assetId) =>
            codexDescribeAsset({ assetId, instruction: DESCRIBE_INSTRUCTION, provider: DESCRIBE_PROVIDER }),
          extract: (folderId, expectedAssetIds) => visualProfileCloudExtract({ folderId, expectedAssetIds }),
        },
        setCloud,
        () => stopCloud.current,
      );
      if (d) await adopt(d);
      else notify('已停止云端提炼');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setCloud(null);
    }
  };

  /** The cloud extraction stops before its next step. */
  const stopCloudExtract = () => {
    stopCloud.current = true;
  };

  /** Saves the draft whole; false when it was refused (the edit stays on the page). */
  const save = async (): Promise<boolean> => {
    if (!detail) return false;
    const d = await run('正在保存…', () =>
      visualProfileUpdateDraft({ profileId: detail.id, rules: draftPayload(rules) }),
    );
    if (!d) return false;
    show(d);
    await reload();
    notify('草稿已保存');
    return true;
  };

  const confirm = async () => {
    if (!detail) return;
    if (dirty && !(await save())) return;
    const d = await run('正在确认…', () => visualProfileConfirm({ profileId: detail.id }));
    if (d) {
      await adopt(d);
      notify('视觉设定已确认');
    }
  };

  const archive = async () => {
    if (!detail) return;
    const ok = await run('正在归档…', () => visualProfileDelete({ profileId: detail.id }).then(() => true));
    if (!ok) return;
    setDetail(null);
    setDirty(false);
    await reload();
    notify('已归档');
  };

  const askArchive = () => {
    if (!detail) return;
    setAsk({
      text: `归档「${detail.name}」第 ${detail.version} 版？归档后不再出现在列表中。`,
      yes: '归档',
      onYes: () => void archive(),
    });
  };

  const exportShare = async () => {
    if (!detail) return;
    const path = await saveDialog({
      title: '导出视觉设定',
      defaultPath: `${detail.name}.json`,
      filters: [{ name: '视觉设定', extensions: ['json'] }],
    }).catch((e: unknown) => {
      reportError('导出失败', e);
      return null;
    });
    if (!path) return;
    const ok = await run('正在导出…', () => visualProfileExport({ profileId: detail.id, path }).then(() => true));
    if (ok) notify('已导出视觉设定');
  };

  const importShare = async (file: File | undefined) => {
    if (!file) return;
    const d = await run('正在导入…', async () => visualProfileImport({ content: await readShareFile(file) }));
    if (d) {
      await adopt(d);
      notify('已导入为草稿');
    }
  };

  const editRule = (key: number, change: Partial<EditableRule>) => {
    setRules((list) => list.map((r) => (r.key === key ? { ...r, ...change } : r)));
    setDirty(true);
  };
  const removeRule = (key: number) => {
    setRules((list) => list.filter((r) => r.key !== key));
    setDirty(true);
  };
  const addRule = (category: string, polarity: string) => {
    setRules((list) => [...list, newRule(category, polarity)]);
    setDirty(true);
  };

  return {
    list,
    own: (list ?? []).filter((p) => p.folderId === folderId),
    imported: (list ?? []).filter((p) => p.folderId.startsWith('import:')),
    detail,
    rules,
    dirty,
    isDraft: detail?.status === 'draft',
    error,
    busy,
    cloud,
    working: busy !== null || cloud !== null,
    assets,
    ask,
    dismissAsk: () => setAsk(null),
    requestClose,
    open,
    extractLocal,
    extractCloud,
    stopCloudExtract,
    save,
    confirm,
    askArchive,
    exportShare,
    importShare,
    editRule,
    removeRule,
    addRule,
  };
}

export type VisualProfiles = ReturnType<typeof useVisualProfiles>;
