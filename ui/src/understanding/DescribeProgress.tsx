// The progress of describing several assets, wherever the user is.
import { useStore } from '../common/store';
import { describeQueue, queueProgress } from './describeQueue';
import './understanding.css';

export function DescribeProgress() {
  const list = useStore(describeQueue.store);
  const p = queueProgress(list);
  if (p.total < 2) return null;
  const ended = p.done + p.failed + p.cancelled;
  return (
    <div className="describe-progress" data-testid="describe-batch" role="status">
      <span>
        反推 {ended}/{p.total}
        {p.failed > 0 && <span className="error-text">，失败 {p.failed}</span>}
        {p.cancelled > 0 && <span>，已取消 {p.cancelled}</span>}
      </span>
      <progress max={p.total} value={ended} />
      {p.active ? (
        <button onClick={() => describeQueue.cancelAll()} data-testid="describe-cancel-all">
          全部取消
        </button>
      ) : (
        <button onClick={() => describeQueue.clearFinished()}>关闭</button>
      )}
    </div>
  );
}
