// Previews of outside files, asked for only while their tile is in view, at most four at once.
import { InViewQueue, type InViewAnswer } from './inViewQueue';

export type PreviewAnswer = InViewAnswer<{ src: string }>;

export class PreviewLoader extends InViewQueue<{ src: string }> {
  constructor(fetch: (path: string) => Promise<string>, parallel = 4) {
    super((path) => fetch(path).then((src) => ({ src })), parallel);
  }
}
