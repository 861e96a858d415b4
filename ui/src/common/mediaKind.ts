// Which stored files are pictures and which are videos, read from the extension as the library
// keeps it.
import type { Asset } from '../ipc/types';

export const IMAGE_EXTS = new Set(['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'avif']);
export const VIDEO_EXTS = new Set(['mp4', 'mov', 'webm', 'mkv', 'avi', 'm4v']);

export const isVideo = (a: Pick<Asset, 'ext'>) => VIDEO_EXTS.has((a.ext ?? '').toLowerCase());
