// The library's twelve colour buckets, in their fixed order, with the colour each stands for.
export const COLOR_BUCKETS = [
  { key: 'red', hex: '#D92424', name: '红' },
  { key: 'orange', hex: '#E8722C', name: '橙' },
  { key: 'yellow', hex: '#E8C62A', name: '黄' },
  { key: 'green', hex: '#3DA535', name: '绿' },
  { key: 'cyan', hex: '#1FB5C4', name: '青' },
  { key: 'blue', hex: '#2D5BD9', name: '蓝' },
  { key: 'purple', hex: '#7B3FD9', name: '紫' },
  { key: 'pink', hex: '#E056B0', name: '粉' },
  { key: 'brown', hex: '#7A4A1E', name: '棕' },
  { key: 'gray', hex: '#8A8A8A', name: '灰' },
  { key: 'white', hex: '#F2F2F2', name: '白' },
  { key: 'black', hex: '#1A1A1A', name: '黑' },
] as const;

export type BucketKey = (typeof COLOR_BUCKETS)[number]['key'];

const BY_KEY = new Map<string, (typeof COLOR_BUCKETS)[number]>(COLOR_BUCKETS.map((b) => [b.key, b]));

/** A bucket by its key; an unknown key (from a newer back end) has none. */
export const bucketOf = (key: string) => BY_KEY.get(key) ?? null;
