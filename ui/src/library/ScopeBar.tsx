// The bar over the library's grid: what is shown and how many, the 未反推 filter, the work
// running, the folder's visual profile, and the cards' size and fit.
import { notify } from '../common/notices';
import type { ProfileFolder } from '../visual_profile/VisualProfilePanel';
import { THUMB_MAX, THUMB_MIN } from './grid';
import { scopeTitle, type Scope } from './scope';
import type { useViewPrefs } from './viewPrefs';

export function ScopeBar(props: {
  scope: Scope;
  /** The cards shown, and whether the list has been read to its end. */
  count: number;
  done: boolean;
  uncaptioned: boolean;
  onToggleUncaptioned: () => void;
  workLabel: string | null;
  onProfile: (folder: ProfileFolder) => void;
  prefs: ReturnType<typeof useViewPrefs>;
}) {
  const { scope, prefs } = props;
  return (
    <div className="scope-bar">
      <h2 data-testid="scope-title" title={scopeTitle(scope)}>
        {scopeTitle(scope)}
      </h2>
      <span className="muted scope-count" data-testid="shown-count">
        {props.count}
        {props.done ? '' : '+'} 项
      </span>
      <button
        className={props.uncaptioned ? 'toggle active' : 'toggle'}
        aria-pressed={props.uncaptioned}
        data-testid="filter-uncaptioned"
        title="只看还没有反推描述的图片"
        onClick={props.onToggleUncaptioned}
      >
        未反推
      </button>
      {scope.kind === 'search' && props.count >= 2000 && <span className="muted scope-note">只显示前 2000 个结果</span>}
      {props.workLabel && (
        <span className="work" data-testid="work-indicator">
          <span className="spinner" /> {props.workLabel}
        </span>
      )}
      <div className="toolbar-spacer" />
      {/* Always here, so it can be found; a profile belongs to one folder. */}
      <button
        data-testid="open-visual-profile"
        title={scope.kind === 'folder' ? `「${scope.name}」的视觉设定` : '视觉设定按文件夹保存：先在左侧选择一个文件夹'}
        onClick={() =>
          scope.kind === 'folder'
            ? props.onProfile({ id: scope.id, name: scope.name })
            : notify('视觉设定按文件夹保存：先在左侧选择一个文件夹，再点「视觉设定」')
        }
      >
        视觉设定
      </button>
      <label className="thumb-size" title="缩略图大小（也可按住 Ctrl 滚动滚轮）">
        <span>大小</span>
        <input
          type="range"
          data-testid="thumb-size"
          aria-label="缩略图大小"
          min={THUMB_MIN}
          max={THUMB_MAX}
          step={8}
          value={prefs.thumbSize}
          onChange={(e) => prefs.setThumbSize(Number(e.target.value))}
        />
      </label>
      <button
        className={prefs.fit === 'contain' ? 'toggle active' : 'toggle'}
        data-testid="thumb-fit"
        aria-pressed={prefs.fit === 'contain'}
        title="显示完整图片，而不是裁成方形"
        onClick={() => prefs.setFit(prefs.fit === 'contain' ? 'cover' : 'contain')}
      >
        完整显示
      </button>
    </div>
  );
}
