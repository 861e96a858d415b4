import { describe, expect, it } from 'vitest';
import type { FolderRecordView } from '../ipc/types';
import { pictureIdsFor, registerInTurn } from './examples';

const picture = (id: string, path: string) => ({
  id,
  path,
  fingerprint: '',
  tags: [],
  rejected: [],
  observation: null,
});

describe('folder examples', () => {
  const view = (root: string): FolderRecordView => ({
    root,
    storage: 'folder',
    record: {
      version: 1,
      recursive: true,
      labels: [],
      pictures: [picture('p1', 'a.jpg'), picture('p2', 'sub/b.png'), picture('p3', 'c d.jpg')],
    },
  });
  it.each([
    ['pictures by full path, in the order picked', '/pics', ['/pics/sub/b.png', '/pics/a.jpg'], ['p2', 'p1']],
    ['a root given with a trailing slash', '/pics/', ['/pics/c d.jpg'], ['p3']],
    ['files the record does not hold left out', '/pics', ['/pics/new.jpg', '/pics/a.jpg'], ['p1']],
    ['the same picture twice counted once', '/pics', ['/pics/a.jpg', '/pics/a.jpg'], ['p1']],
    ['a path differing in case not matched', '/pics', ['/pics/A.jpg'], []],
  ])('%s', (_, root, paths, ids) => {
    expect(pictureIdsFor(view(root), paths)).toEqual(ids);
  });
});

describe('registering picked files', () => {
  it('registers in turn and stops at the first refusal, naming the file', async () => {
    const asked: string[] = [];
    const index = (path: string) => {
      asked.push(path);
      return path.includes('changed')
        ? Promise.reject(new Error('原图片内容已变化，请在「外部引用」中确认更新后再使用'))
        : Promise.resolve({ id: `id:${path}` });
    };
    expect(await registerInTurn(['/a.jpg', '/b.jpg'], index)).toEqual({ ids: ['id:/a.jpg', 'id:/b.jpg'] });
    asked.length = 0;
    expect(await registerInTurn(['/a.jpg', '/changed.jpg', '/c.jpg'], index)).toEqual({
      error: '原图片内容已变化，请在「外部引用」中确认更新后再使用',
      path: '/changed.jpg',
    });
    expect(asked).toEqual(['/a.jpg', '/changed.jpg']);
  });
});
