// Assets for the page tests: every field empty unless the test says otherwise.
import type { Asset } from '../ipc/types';

export function testAsset(id: string, fields: Partial<Asset> = {}): Asset {
  return {
    id,
    name: id,
    ext: 'png',
    origin_path: null,
    store_path: null,
    thumb_path: null,
    size: null,
    width: null,
    height: null,
    duration: null,
    phash: null,
    colors: null,
    rating: null,
    source: null,
    source_url: null,
    folder_id: null,
    created_at: null,
    file_mtime: null,
    generation_session_id: null,
    reference_count: 0,
    library_hidden: false,
    ...fields,
  };
}
