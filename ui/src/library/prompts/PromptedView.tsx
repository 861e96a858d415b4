// 反推与标注: every picture with a caption or an annotation, with its sections, dimensions and
// parse status. The list is read once and shown windowed; a picture whose analyses change is
// read again on its own.
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../../common/Modal';
import { getPromptedAsset, listPromptedAssets, onAnalysesChanged } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { AssetWithCaption } from '../../ipc/types';
import { thumbnailSrc } from '../AssetGrid';
import { refreshOne, rowsInView } from './promptedList';
import './prompts.css';
import { ErrorText } from '../../common/ErrorText';

const ROW = 132;
const VIEW = 520;

export function PromptedView(props: { onClose: () => void }) {
  const [list, setList] = useState<{ items: AssetWithCaption[]; error: string | null } | null>(null);
  const [top, setTop] = useState(0);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    listPromptedAssets({ projectId: null }).then(
      (items) => live && setList({ items, error: null }),
      (e) => live && setList({ items: [], error: errorText(e) }),
    );
    const off = onAnalysesChanged((m) => {
      const id = m.payload?.asset_id;
      if (!id) return;
      getPromptedAsset(id).then(
        (item) => live && setList((l) => (l && !l.error ? { ...l, items: refreshOne(l.items, id, item) } : l)),
        () => {},
      );
    });
    return () => {
      live = false;
      off.then((f) => f()).catch(() => {});
    };
  }, []);

  const items = list?.items ?? [];
  const { first, last } = rowsInView(top, VIEW, ROW, items.length);
  return (
    <Modal
      title="反推与标注"
      testId="prompted-view"
      onClose={props.onClose}
      actions={<button onClick={props.onClose}>关闭</button>}
    >
      <div className="selection-prompts">
        {!list && <span className="muted">正在读取…</span>}
        {list?.error && (
          <p className="error-text">
            读取失败：
            <ErrorText text={list.error} />
          </p>
        )}
        {list && !list.error && (
          <p className="muted" data-testid="prompted-count">
            共 {items.length} 张图片
          </p>
        )}
        <div
          ref={box}
          className="prompted-list"
          style={{ height: Math.min(VIEW, items.length * ROW) }}
          onScroll={(e) => setTop(e.currentTarget.scrollTop)}
        >
          <div style={{ height: items.length * ROW, position: 'relative' }}>
            {items.slice(first, last).map((a, i) => (
              <PromptedRow key={a.id} item={a} top={(first + i) * ROW} />
            ))}
          </div>
        </div>
      </div>
    </Modal>
  );
}

function PromptedRow({ item, top }: { item: AssetWithCaption; top: number }) {
  const src = thumbnailSrc(item);
  const dims = Object.entries(item.dimensions ?? {});
  return (
    <div className="prompted-row" data-testid="prompted-row" style={{ top, height: ROW - 8 }}>
      {src ? <img src={src} alt="" /> : <div className="prompted-thumb" />}
      <div className="prompted-text">
        <div className="prompt-head">
          <span className="prompt-title">{item.name}</span>
          {item.parse_status && <span className="muted">{item.parse_status}</span>}
        </div>
        {(item.sections ?? []).map((s, i) => (
          <div key={i} className="prompted-section">
            <b>{s.title}</b>：{s.body}
          </div>
        ))}
        {!item.sections && item.caption && <div className="prompted-section">{item.caption}</div>}
        {dims.length > 0 && <div className="muted prompted-dims">{dims.map(([k, v]) => `${k}: ${v}`).join(' · ')}</div>}
      </div>
    </div>
  );
}
