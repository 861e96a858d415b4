import { describe, expect, it } from 'vitest';
import { POLL_MS } from './split';
import {
  driveTextJob,
  noTextText,
  notSubmittedText,
  readTextResult,
  textFailedText,
  textImage,
  textImageSize,
  textInvalidText,
  textTooLargeText,
  TEXT_IMAGE_MAX_BASE64,
  type TextPending,
} from './textJob';

const pending: TextPending = {
  allowCreate: true,
  idempotencyKey: 'layer-text-k',
  userId: 'u1',
  layerId: 'l1',
  image: { mime: 'image/jpeg', base64: '/9j/AAAA' },
};

const done = (text: unknown) => ({ status: 'succeeded', text, error: { code: null, message: null } });

/** A fake invoke: lookups answered from a list, creations counted. */
function fakeCloud(lookups: unknown[], created: unknown = { status: 'queued' }) {
  const sent: { action?: string; idempotency_key?: string; image?: unknown }[] = [];
  const waits: number[] = [];
  const deps = {
    cloud: (r: unknown) => {
      sent.push(r as (typeof sent)[number]);
      return Promise.resolve((r as { action: string }).action === 'create' ? created : lookups.shift());
    },
    wait: (ms: number) => {
      waits.push(ms);
      return Promise.resolve();
    },
    live: () => true,
  };
  return { deps, sent, waits, creations: () => sent.filter((r) => r.action === 'create').length };
}

describe('text recognition job', () => {
  it('looks the key up, creates the job once with the kept picture, then polls every 2 s', async () => {
    const c = fakeCloud([{ status: 'not_found' }, { status: 'running' }, done('{"text":"你好"}')]);
    expect(await driveTextJob(pending, c.deps)).toEqual({
      content: '你好',
      color: '#222222',
      bold: false,
      align: 'left',
    });
    expect(c.sent.map((r) => r.action)).toEqual(['get_by_key', 'create', 'get_by_key', 'get_by_key']);
    expect(c.sent.every((r) => r.idempotency_key === 'layer-text-k')).toBe(true);
    expect(c.sent[1].image).toBe(pending.image);
    expect(c.waits).toEqual([POLL_MS, POLL_MS]);
  });

  it('resumes a job the cloud knows without creating it', async () => {
    const c = fakeCloud([{ status: 'queued' }, done('{"text":"A"}')]);
    await driveTextJob(pending, c.deps);
    expect(c.creations()).toBe(0);
  });

  it.each([
    [false, notSubmittedText],
    [null, notSubmittedText],
  ])('never creates an unknown job whose entry has allowCreate %s', async (allowCreate, text) => {
    const c = fakeCloud([{ status: 'not_found' }]);
    await expect(driveTextJob({ ...pending, allowCreate }, c.deps)).rejects.toThrow(text);
    expect(c.creations()).toBe(0);
  });

  it.each([
    [{ status: 'failed', error: { code: 'x', message: '内容不合规' } }, '内容不合规'],
    [{ status: 'cancelled', error: { code: null, message: null } }, textFailedText],
    [{ status: 'succeeded', text: '{"text":"   "}' }, noTextText],
    [{ status: null }, textFailedText],
  ])('ends %j with its message', async (answer, text) => {
    await expect(driveTextJob(pending, fakeCloud([answer]).deps)).rejects.toThrow(text);
  });

  it('ends a refused creation with the cloud message', async () => {
    const c = fakeCloud([{ status: 'not_found' }], { status: 'rejected', error: { message: '积分不足' } });
    await expect(driveTextJob(pending, c.deps)).rejects.toThrow('积分不足');
  });

  it('stops polling once the editor is closed', async () => {
    const c = fakeCloud([{ status: 'running' }, { status: 'running' }]);
    let polls = 0;
    c.deps.live = () => polls++ < 1;
    expect(await driveTextJob(pending, c.deps)).toBeNull();
    expect(c.sent).toHaveLength(1);
  });
});

describe('recognised text', () => {
  it.each([
    [
      '{"text":"第一行\\n第二行","color":"#A1b2C3","bold":true,"alignment":"center"}',
      '第一行\n第二行',
      '#A1b2C3',
      true,
      'center',
    ],
    [
      '```json\n{"text":"SALE","color":"red","bold":"yes","alignment":"justify"}\n```',
      'SALE',
      '#222222',
      false,
      'left',
    ],
    ['```\n{"text":"x","color":"#12345","alignment":"right"}\n```', 'x', '#222222', false, 'right'],
  ])('reads %j', (raw, content, color, bold, align) => {
    expect(readTextResult(raw)).toEqual({ content, color, bold, align });
  });

  it.each([
    ['not json', textInvalidText],
    ['{"text":5}', textInvalidText],
    ['[1]', textInvalidText],
    [null, textInvalidText],
    [JSON.stringify({ text: '字'.repeat(5001) }), textInvalidText],
    ['{"text":"\\n \\t"}', noTextText],
  ])('refuses %j, keeping the picture layer', (raw, text) => {
    expect(() => readTextResult(raw)).toThrow(text);
  });

  it('takes 5,000 characters counted as characters, not bytes', () => {
    expect(readTextResult(JSON.stringify({ text: '字'.repeat(5000) })).content).toHaveLength(5000);
  });
});

describe('recognition picture', () => {
  it.each([
    [4000, 3000, 1600, 1200],
    [300, 2000, 240, 1600],
    [1600, 1600, 1600, 1600],
    [120.4, 40.6, 120, 41],
    [0.2, 0.2, 1, 1],
  ])('draws a %s×%s layer at %s×%s', (w, h, width, height) => {
    expect(textImageSize(w, h)).toEqual({ width, height });
  });

  it('refuses a JPEG over 1 MB of base64 and takes one at the limit', () => {
    const at = 'A'.repeat(TEXT_IMAGE_MAX_BASE64);
    expect(textImage(`data:image/jpeg;base64,${at}`)).toEqual({ mime: 'image/jpeg', base64: at });
    expect(() => textImage(`data:image/jpeg;base64,${at}A`)).toThrow(textTooLargeText);
    expect(() => textImage('data:image/png;base64,AAAA')).toThrow('文字识别图片格式无效');
  });
});
