// The detail panel of one asset: preview, name, tags, collections, caption sections (editable),
// linked prompts and analyses, with the actions on the file.
import { useState } from 'react';
import type { Asset, FolderRecord } from '../ipc/types';
import { UnderstandPanel } from '../understanding/UnderstandPanel';
import { fullSrc, isVideo, thumbnailSrc } from './AssetGrid';
import { PromptsSection } from './prompts/PromptsSection';
import { useVideoPoster } from '../video/usePoster';
import {
  AnalysisRecords,
  CaptionsSection,
  CollectionsSection,
  DetailActions,
  formatTime,
  GroupSection,
  TagsSection,
} from './detailSections';
import { useAssetDetails } from './useAssetDetails';

function formatSize(n: number | null): string {
  if (n === null) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function DetailPanel(props: {
  asset: Asset;
  allCollections: FolderRecord[];
  projects: { id: string; name: string }[];
  onAddToProject: (a: Asset, projectId: string) => void;
  /** Into the project and onto its canvas as a card. */
  onAddToCanvas: (a: Asset, projectId: string) => void;
  version: number;
  onRename: (a: Asset) => void;
  onDelete: (a: Asset) => void;
  onChanged: () => void;
  onFocusAsset: (a: Asset) => void;
  onShowOnCanvas?: (a: Asset) => void;
  /** Opens a project's canvas (a marked-up picture waits there on a prompt card). */
  onOpenProject?: (projectId: string) => void;
  onClose: () => void;
}) {
  const { asset } = props;
  const { loaded, group, analysesVersion, analysesChanged } = useAssetDetails(asset, props.version);
  // The address that failed to load; a new one (the file was renamed or replaced) is tried.
  const [brokenSrc, setBrokenSrc] = useState<string | null>(null);

  const wanted = isVideo(asset) ? thumbnailSrc(asset) : (fullSrc(asset) ?? thumbnailSrc(asset));
  // A video without a usable thumbnail gets a poster made for it.
  const poster = useVideoPoster(asset, isVideo(asset) && (!wanted || wanted === brokenSrc));
  const src = wanted === brokenSrc ? poster : wanted;

  return (
    <aside className="detail" data-testid="detail-panel" aria-label="素材详情">
      <div className="detail-head">
        <span>素材详情</span>
        <button className="icon-button" aria-label="关闭详情" title="关闭详情" onClick={props.onClose}>
          ×
        </button>
      </div>
      <div className="detail-preview">
        {src ? (
          <img
            key={src === poster ? 'poster' : 'thumb'}
            src={src}
            alt={asset.name}
            onError={() => src !== poster && setBrokenSrc(src)}
          />
        ) : (
          <span className="thumb-ext">{(asset.ext ?? '?').toUpperCase()}</span>
        )}
      </div>
      <div className="detail-name-row">
        <h3 className="detail-name" data-testid="detail-name" title={asset.name}>
          {asset.name}
        </h3>
        <button onClick={() => props.onRename(asset)}>重命名</button>
      </div>
      <dl className="meta">
        <dt>格式</dt>
        <dd>{(asset.ext ?? '—').toUpperCase()}</dd>
        <dt>尺寸</dt>
        <dd>{asset.width && asset.height ? `${asset.width} × ${asset.height}` : '—'}</dd>
        <dt>大小</dt>
        <dd>{formatSize(asset.size)}</dd>
        <dt>导入时间</dt>
        <dd>{formatTime(asset.created_at)}</dd>
        {asset.duration ? (
          <>
            <dt>时长</dt>
            <dd>{asset.duration.toFixed(1)} 秒</dd>
          </>
        ) : null}
      </dl>
      <DetailActions
        asset={asset}
        projects={props.projects}
        onChanged={props.onChanged}
        onFocusAsset={props.onFocusAsset}
        onShowOnCanvas={props.onShowOnCanvas}
        onOpenProject={props.onOpenProject}
        onDelete={props.onDelete}
      />

      {asset.generation_session_id && <GroupSection group={group} onFocusAsset={props.onFocusAsset} />}

      <TagsSection asset={asset} loaded={loaded} onChanged={props.onChanged} />

      <CollectionsSection
        asset={asset}
        loaded={loaded}
        allCollections={props.allCollections}
        onChanged={props.onChanged}
      />

      {props.projects.length > 0 && (
        <section className="detail-section">
          <h4>项目</h4>
          <ProjectChoice
            testId="add-to-project"
            label="加入项目"
            projects={props.projects}
            onPick={(id) => props.onAddToProject(asset, id)}
          />
          <ProjectChoice
            testId="add-to-canvas"
            label="加入画布"
            projects={props.projects}
            onPick={(id) => props.onAddToCanvas(asset, id)}
          />
        </section>
      )}

      <UnderstandPanel assetId={asset.id} onPromptAdded={analysesChanged} />

      <CaptionsSection asset={asset} loaded={loaded} onAnalysesChanged={analysesChanged} />

      <PromptsSection assetId={asset.id} version={props.version + analysesVersion} />

      <AnalysisRecords loaded={loaded} onAnalysesChanged={analysesChanged} />
    </aside>
  );
}

/** A list of the projects that acts once a project is picked, then shows its label again. */
function ProjectChoice(props: {
  testId: string;
  label: string;
  projects: { id: string; name: string }[];
  onPick: (projectId: string) => void;
}) {
  return (
    <select
      value=""
      data-testid={props.testId}
      aria-label={props.label}
      onChange={(e) => e.target.value && props.onPick(e.target.value)}
    >
      <option value="">{props.label}…</option>
      {props.projects.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </select>
  );
}
