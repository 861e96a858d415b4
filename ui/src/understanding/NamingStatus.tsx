// Says when automatic naming is running, from the count "codex://auto-active" last gave.
import { useStore } from '../common/store';
import { namingActive } from './naming';

export function NamingStatus() {
  const n = useStore(namingActive);
  if (n <= 0) return null;
  return (
    <span className="naming-status" data-testid="naming-status" role="status">
      正在自动命名 {n} 张图片…
    </span>
  );
}
