// The stage shows each layer from a copy at the size it is drawn, never the full picture: a split
// gives pictures of 4000×3000, and scaling seventeen of those on every frame of a drag cost the
// page 100–300 ms a frame. Copies are made off the page's thread where the browser can, and kept
// for a few documents; a new zoom or box size makes new ones. Saves and exports read the originals.

/** The longest side a copy is made at; a larger box on screen stretches it. */
export const MAX_COPY_SIDE = 4096;
/** Copies kept, the oldest dropped first. */
const KEEP = 48;

/** The pixel size of the copy for a box of `width`×`height` shown at `scale` on a screen of `ratio`. */
export function copySize(width: number, height: number, scale: number, ratio: number) {
  let w = Math.max(1, width * scale * ratio);
  let h = Math.max(1, height * scale * ratio);
  const over = Math.max(w, h) / MAX_COPY_SIDE;
  if (over > 1) {
    w /= over;
    h /= over;
  }
  return { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) };
}

interface Copy {
  width: number;
  height: number;
  url: Promise<string>;
}

/** The newest copy of each picture, by its address (the same picture shown twice at two sizes is rare). */
const copies = new Map<string, Copy>();

/** The bytes of a picture address; a base64 data address is read here, quicker than asking the network. */
async function pictureBlob(src: string): Promise<Blob> {
  const m = /^data:([^;,]*);base64,/.exec(src.slice(0, 100));
  if (!m) return (await fetch(src)).blob();
  // One picture per task: a document's copies are asked for together.
  await new Promise((r) => setTimeout(r));
  const text = atob(src.slice(m[0].length));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return new Blob([bytes], { type: m[1] });
}

/** Copies made at once: each holds its whole picture decoded (48 MB for 4000×3000) while it is made. */
const AT_ONCE = 3;
let making = 0;
const waiting: (() => void)[] = [];

async function inTurn<T>(work: () => Promise<T>): Promise<T> {
  if (making >= AT_ONCE) await new Promise<void>((r) => waiting.push(r));
  making++;
  try {
    return await work();
  } finally {
    making--;
    waiting.shift()?.();
  }
}

/** The picture scaled to `width`×`height` as a PNG address of this page. */
const scaled = (src: string, width: number, height: number) => inTurn(() => scaledNow(src, width, height));

async function scaledNow(src: string, width: number, height: number): Promise<string> {
  const blob = await pictureBlob(src);
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(blob, { resizeWidth: width, resizeHeight: height, resizeQuality: 'medium' });
  } catch {
    // Without resizing, drawing the whole picture below scales it once.
    bitmap = await createImageBitmap(blob);
  }
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  c.getContext('2d')?.drawImage(bitmap, 0, 0, width, height);
  bitmap.close();
  const png = await new Promise<Blob | null>((resolve) => c.toBlob(resolve, 'image/png'));
  if (!png) throw new Error('图层图片无法读取');
  return URL.createObjectURL(png);
}

function drop(copy: Copy) {
  copy.url.then(
    (url) => URL.revokeObjectURL(url),
    () => {},
  );
}

/** The address of the picture at `src` scaled to `width`×`height`. */
export function stageCopy(src: string, width: number, height: number): Promise<string> {
  let copy = copies.get(src);
  if (copy && copy.width === width && copy.height === height) {
    // Most recently used goes last.
    copies.delete(src);
  } else {
    if (copy) drop(copy);
    const made: Copy = { width, height, url: scaled(src, width, height) };
    // A picture that cannot be read is tried again the next time it is shown.
    made.url.catch(() => copies.get(src) === made && copies.delete(src));
    copy = made;
  }
  copies.set(src, copy);
  if (copies.size > KEEP) {
    const oldest = copies.keys().next().value as string;
    drop(copies.get(oldest)!);
    copies.delete(oldest);
  }
  return copy.url;
}
