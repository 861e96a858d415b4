// The detail panel of one asset: preview, name, tags, collections, caption sections (editable),
// linked prompts and analyses, with the actions on the file.
import type { Asset, FolderRecord } from '../ipc/types';
import { UnderstandPanel } from '../understanding/UnderstandPanel';
import { PromptsSection } from './prompts/PromptsSection';
import {
  AnalysisRecords,
  CaptionsSection,
  CollectionsSection,
  DetailActions,
  GroupSection,
  TagsSection,
} from './detailSections';
import { DetailMeta, DetailNameRow, DetailPreview } from './DetailPreview';
import { ProjectsSection } from './ProjectsSection';
import { useAssetDetails } from './useAssetDetails';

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

  return (
    <aside className="detail" data-testid="detail-panel" aria-label="素材详情">
      <div className="detail-head">
        <span>素材详情</span>
        <button className="icon-button" aria-label="关闭详情" title="关闭详情" onClick={props.onClose}>
          ×
        </button>
      </div>
      <DetailPreview asset={asset} />
      <DetailNameRow asset={asset} onRename={props.onRename} />
      <DetailMeta asset={asset} />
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

      <ProjectsSection
        asset={asset}
        projects={props.projects}
        onAddToProject={props.onAddToProject}
        onAddToCanvas={props.onAddToCanvas}
      />

      <UnderstandPanel assetId={asset.id} onPromptAdded={analysesChanged} />

      <CaptionsSection asset={asset} loaded={loaded} onAnalysesChanged={analysesChanged} />

      <PromptsSection assetId={asset.id} version={props.version + analysesVersion} />

      <AnalysisRecords loaded={loaded} onAnalysesChanged={analysesChanged} />
    </aside>
  );
}
