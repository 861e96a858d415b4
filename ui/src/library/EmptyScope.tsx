import type { Scope } from './scope';

export function EmptyScope(props: { scope: Scope; searched: string; onClearSearch: () => void }) {
  if (props.searched) {
    return (
      <div className="empty" data-testid="empty-scope">
        <h3>没有找到与「{props.searched}」相符的素材</h3>
        <p>换个词试试，或清除搜索查看全部素材。</p>
        <button onClick={props.onClearSearch}>清除搜索</button>
      </div>
    );
  }
  const text =
    props.scope.kind === 'generated'
      ? { title: '还没有生成的素材', hint: '生成的图片和视频会出现在这里。' }
      : props.scope.kind === 'folder' || props.scope.kind === 'collection'
        ? { title: '这里还没有素材', hint: '在素材库中选中图片，拖到左侧的文件夹或收藏集即可加入。' }
        : { title: '没有符合条件的素材', hint: '' };
  return (
    <div className="empty" data-testid="empty-scope">
      <h3>{text.title}</h3>
      {text.hint && <p>{text.hint}</p>}
    </div>
  );
}
