// What lies beside the canvas: the project's library, the threads, the hidden cards, the timeline.
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { listProjectAssets, searchProjectAssets } from '../ipc/commands';
import { ImportProgressBar, ImportReport } from '../imports/ImportStatus';
import { useImports } from '../imports/useImports';
import type { Asset, CanvasNode, CreativeThread } from '../ipc/types';
import { statusText } from '../cards/agentPayload';
import { AssetTile } from '../cards/AssetTile';
import { obj, parsePayload, str } from '../common/payload';

export function LibraryPanel(props: {
  projectId: string | null;
  version: number;
  width: number;
  onShowOnCanvas: (a: Asset) => void;
  onImported: () => void;
}) {
  const [assets, setAssets] = useState<Asset[]>([]);
  // As in the library: a batch at a time with a count and a cancel, the tiles growing as each lands.
  const imports = useImports(props.onImported, { projectId: props.projectId, paste: false });
  const importing = imports.busy;
  const runImport = (folder: boolean) => {
    if (props.projectId) void imports.importByDialog(folder);
  };
  const [query, setQuery] = useState('');
  const [picked, setPicked] = useState<string | null>(null);
  useEffect(() => {
    if (!props.projectId) return;
    const run = query.trim() ? searchProjectAssets(query.trim(), props.projectId) : listProjectAssets(props.projectId);
    let live = true;
    run.then(
      (list) => live && setAssets(list),
      (e) => reportError('读取项目素材失败', e),
    );
    return () => {
      live = false;
    };
  }, [props.projectId, props.version, query]);
  const shown = props.projectId ? assets : [];
  const chosen = shown.find((a) => a.id === picked) ?? null;
  return (
    <aside className="canvas-library" style={{ width: props.width }} data-testid="canvas-library">
      <input
        className="search"
        placeholder="搜索项目素材"
        aria-label="搜索项目素材"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
      />
      <div className="canvas-library-import">
        <button
          disabled={!props.projectId || importing}
          onClick={() => runImport(false)}
          data-testid="project-import-files"
        >
          导入文件
        </button>
        <button
          disabled={!props.projectId || importing}
          onClick={() => runImport(true)}
          data-testid="project-import-folder"
        >
          导入文件夹
        </button>
      </div>
      {imports.progress && <ImportProgressBar progress={imports.progress} onCancel={imports.cancel} />}
      {imports.result && <ImportReport result={imports.result} onDismiss={imports.dismissResult} />}
      {shown.length === 0 && (
        <p className="muted small">项目里还没有素材。导入图片或把素材库中的图片加入项目后，可拖到画布上。</p>
      )}
      <div className="canvas-library-grid">
        {shown.map((a) => (
          <AssetTile
            key={a.id}
            asset={a}
            testId="library-tile"
            picked={a.id === picked}
            onClick={() => setPicked(a.id)}
          />
        ))}
      </div>
      {chosen && (
        <div className="library-detail" data-testid="library-detail">
          <div className="library-detail-name">{chosen.name}</div>
          <div className="muted small">
            {chosen.width ?? '?'} × {chosen.height ?? '?'}
          </div>
          <button onClick={() => props.onShowOnCanvas(chosen)}>在画布中查看</button>
        </div>
      )}
    </aside>
  );
}

export function ThreadsPanel(props: {
  threads: CreativeThread[];
  focused: string | null;
  onCreate: () => void;
  onFocus: (id: string | null) => void;
  onArchive: (t: CreativeThread) => void;
  onRestore: (t: CreativeThread) => void;
}) {
  const active = props.threads.filter((t) => t.archivedAt === null);
  const archived = props.threads.filter((t) => t.archivedAt !== null);
  return (
    <div className="side-section" data-testid="threads-panel">
      <div className="side-head">
        <span>创作线程</span>
        <button onClick={props.onCreate}>新建线程</button>
      </div>
      {active.length === 0 && <p className="muted small">还没有线程。提示词卡和连线都放在线程里。</p>}
      <ul className="thread-list">
        {active.map((t) => (
          <li key={t.id} className={t.id === props.focused ? 'focused' : ''} data-testid="thread-row">
            <button className="link" onClick={() => props.onFocus(t.id === props.focused ? null : t.id)}>
              {t.title}
            </button>
            <button className="small-button" onClick={() => props.onArchive(t)}>
              归档
            </button>
          </li>
        ))}
      </ul>
      {archived.length > 0 && (
        <>
          <div className="muted small">已归档</div>
          <ul className="thread-list archived">
            {archived.map((t) => (
              <li key={t.id} data-testid="archived-thread-row">
                <span>{t.title}</span>
                <button className="small-button" onClick={() => props.onRestore(t)}>
                  恢复
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

export function cardTitle(n: CanvasNode, assets: Map<string, Asset>): string {
  const p = parsePayload(n.payloadJson);
  switch (n.kind) {
    case 'asset':
      return (n.assetId && assets.get(n.assetId)?.name) || str(obj(p?.snapshot)?.name) || '图片';
    case 'prompt':
      return `提示词：${str(p?.text) ?? ''}`;
    case 'agent_group':
      return `Agent（${statusText(str(p?.status))}）`;
    case 'note':
      return `便签：${str(p?.text) || '（空）'}`;
  }
}

export function HiddenPanel(props: {
  hidden: CanvasNode[];
  assets: Map<string, Asset>;
  onRestore: (n: CanvasNode) => void;
}) {
  return (
    <div className="side-section" data-testid="hidden-panel">
      <div className="side-head">
        <span>已隐藏的卡片</span>
      </div>
      {props.hidden.length === 0 && <p className="muted small">没有隐藏的卡片。</p>}
      <ul className="thread-list">
        {props.hidden.map((n) => (
          <li key={n.id} data-testid="hidden-row">
            <span className="ellipsis">{cardTitle(n, props.assets)}</span>
            <button className="small-button" onClick={() => props.onRestore(n)}>
              恢复
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function Timeline(props: {
  nodes: CanvasNode[];
  assets: Map<string, Asset>;
  threads: CreativeThread[];
  scope: 'focused' | 'all';
  focused: string | null;
}) {
  const title = new Map(props.threads.map((t) => [t.id, t.title]));
  const cards = props.nodes
    .filter(
      (n) => n.hiddenAt === null && (props.scope === 'all' || (props.focused !== null && n.threadId === props.focused)),
    )
    .sort((a, b) => a.createdAt - b.createdAt || a.id.localeCompare(b.id));
  return (
    <div className="timeline" data-testid="timeline">
      {cards.length === 0 && (
        <p className="muted">{props.scope === 'focused' && !props.focused ? '先在右侧选择一条线程。' : '没有卡片。'}</p>
      )}
      <ol>
        {cards.map((n) => (
          <li key={n.id}>
            <span className="muted">{new Date(n.createdAt * 1000).toLocaleString('zh-CN', { hour12: false })}</span>
            <span className="ellipsis">{cardTitle(n, props.assets)}</span>
            {n.threadId && <span className="muted">{title.get(n.threadId) ?? ''}</span>}
          </li>
        ))}
      </ol>
    </div>
  );
}
