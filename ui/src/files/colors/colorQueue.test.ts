import { describe, expect, it } from 'vitest';
import { ColorQueue, narrowByColor, type ColorAnswer } from './colorQueue';

/** A fake back end whose calls the test answers one by one. */
function backEnd() {
  const calls: { path: string; ok: (b: string[]) => void; fail: (e: Error) => void }[] = [];
  const fetch = (path: string) =>
    new Promise<string[]>((ok, fail) => {
      calls.push({ path, ok, fail });
    });
  return { calls, fetch };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe('the colour queue', () => {
  it('keeps two calls out, sends the newest wish next and drops tiles scrolled away unsent', async () => {
    const b = backEnd();
    const q = new ColorQueue(b.fetch);
    const got: Record<string, ColorAnswer> = {};
    const wish = (p: string) => q.want(p, p, (a) => (got[p] = a));
    wish('a');
    wish('b');
    const dropC = wish('c');
    wish('d');
    expect(b.calls.map((c) => c.path)).toEqual(['a', 'b']);
    dropC(); // scrolled away before its call went out
    b.calls[0].ok(['red']);
    await settle();
    expect(b.calls.map((c) => c.path)).toEqual(['a', 'b', 'd']);
    b.calls[1].ok(['blue', 'white']);
    b.calls[2].ok([]);
    await settle();
    expect(b.calls).toHaveLength(3);
    expect(got).toEqual({ a: { buckets: ['red'] }, b: { buckets: ['blue', 'white'] }, d: { buckets: [] } });
    expect([q.sent, q.dropped, q.mostInFlight]).toEqual([3, 1, 2]);
    // A known answer is given at once, without a call.
    let again: ColorAnswer | undefined;
    q.want('a', 'a', (x) => (again = x));
    expect(again).toEqual({ buckets: ['red'] });
    expect(b.calls).toHaveLength(3);
  });

  it('keeps a failure until it is retried, then asks again', async () => {
    const b = backEnd();
    const q = new ColorQueue(b.fetch);
    let got: ColorAnswer | undefined;
    q.want('x', '/broken.png', (a) => (got = a));
    b.calls[0].fail(new Error('media: cannot decode'));
    await settle();
    expect(got).toEqual({ error: 'media: cannot decode' });
    q.want('x', '/broken.png', (a) => (got = a));
    expect(b.calls).toHaveLength(1);
    q.forget('x');
    q.want('x', '/broken.png', (a) => (got = a));
    expect(b.calls).toHaveLength(2);
    b.calls[1].ok(['gray']);
    await settle();
    expect(got).toEqual({ buckets: ['gray'] });
  });

  it.each([
    [null, ['dir', 'red', 'blue', 'unknown', 'broken']],
    ['red', ['dir', 'red', 'unknown']],
    ['green', ['dir', 'unknown']],
  ])('narrowed to %s leaves %j', (bucket, names) => {
    const answers: Record<string, ColorAnswer | undefined> = {
      red: { buckets: ['red', 'white'] },
      blue: { buckets: ['blue'] },
      broken: { error: 'x' },
    };
    const entries = ['dir', 'red', 'blue', 'unknown', 'broken'].map((name) => ({ name, directory: name === 'dir' }));
    expect(narrowByColor(entries, bucket, (e) => answers[e.name]).map((e) => e.name)).toEqual(names);
  });
});
