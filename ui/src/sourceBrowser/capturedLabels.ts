// The label names the analysis gave pictures captured in this session, shown on their cards.
import { Store } from '../common/store';

export const capturedLabels = new Store<ReadonlyMap<string, readonly string[]>>(new Map());

export function rememberLabels(assetId: string, labels: readonly string[]): void {
  capturedLabels.set((prev) => new Map(prev).set(assetId, labels));
}
