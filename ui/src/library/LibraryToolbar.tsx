// The library's toolbar (the search box, the prompted view, the catalog, the presets and the
// imports), and what an empty library offers instead of its grid.
import type { RefObject } from 'react';
import type { SearchBox } from './useSearchBox';

export function LibraryToolbar(props: {
  searchBox: RefObject<HTMLInputElement | null>;
  search: SearchBox;
  onOpenPrompted: () => void;
  onOpenCatalog: () => void;
  onPresets: () => void;
  onImport: (folder: boolean) => void;
  /** While an import or other work runs, no import starts. */
  importClosed: boolean;
}) {
  const { searchBox, search, onOpenPrompted, onOpenCatalog, onPresets, onImport, importClosed } = props;
  return (
    <div className="toolbar">
      <input
        ref={searchBox}
        className="search"
        type="search"
        data-testid="search-input"
        aria-label="搜索素材"
        placeholder="搜索名称、标签、提示词，或 ext:png"
        title="输入词语搜索名称、标签、提示词、描述；以 - 开头的词表示排除。也可输入 tag:名称、ext:png、source:generated 精确筛选。"
        value={search.text}
        onChange={(e) => search.type(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') search.apply(search.text);
          if (e.key === 'Escape' && search.text) {
            e.preventDefault();
            e.stopPropagation();
            search.clear();
          }
        }}
      />
      <div className="toolbar-spacer" />
      <button data-testid="open-prompted" onClick={onOpenPrompted}>
        反推与标注
      </button>
      <button data-testid="open-catalog" onClick={onOpenCatalog}>
        素材目录
      </button>
      <button onClick={onPresets}>预设</button>
      <button data-testid="import-files" onClick={() => onImport(false)} disabled={importClosed}>
        导入文件
      </button>
      <button data-testid="import-folder" onClick={() => onImport(true)} disabled={importClosed}>
        导入文件夹
      </button>
    </div>
  );
}

export function EmptyLibrary(props: { onImport: (folder: boolean) => void; importClosed: boolean }) {
  return (
    <div className="empty" data-testid="empty-library">
      <h3>素材库还是空的</h3>
      <p>导入文件或文件夹，或直接把图片拖到这里，也可以粘贴剪贴板里的图片。</p>
      <div className="empty-actions">
        <button className="primary" onClick={() => props.onImport(false)} disabled={props.importClosed}>
          导入文件
        </button>
        <button onClick={() => props.onImport(true)} disabled={props.importClosed}>
          导入文件夹
        </button>
      </div>
    </div>
  );
}
