import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { useAction, type RunOptions } from './useAction';

describe('useAction', () => {
  it.each<[string, () => Promise<unknown>, string | RunOptions | undefined, unknown, string | null]>([
    ['answers what the action answers', () => Promise.resolve(7), undefined, 7, null],
    ['keeps a refusal as its text', () => Promise.reject(new Error('积分不足')), undefined, undefined, '积分不足'],
    [
      "keeps a labelled action's refusal as it is",
      () => Promise.reject(new Error('云端未响应')),
      '正在提交',
      undefined,
      '云端未响应',
    ],
    [
      'puts what failed before the refusal',
      () => Promise.reject(new Error('网络不可用')),
      { failed: '停止工作流失败' },
      undefined,
      '停止工作流失败：网络不可用',
    ],
    [
      'catches an action that throws before it awaits',
      () => {
        throw new Error('参数无效');
      },
      undefined,
      undefined,
      '参数无效',
    ],
  ])('%s', async (_name, action, how, answer, error) => {
    const onError = vi.fn();
    const options = typeof how === 'object' ? { ...how, onError } : how;
    const { result } = renderHook(() => useAction());
    let got: unknown = 'not answered';
    await act(async () => {
      got = await result.current.run(action, options);
    });
    expect(got).toBe(answer);
    expect(result.current.error).toBe(error);
    expect(result.current.busy).toBe(false);
    if (typeof how === 'object') expect(onError.mock.calls).toEqual(error === null ? [] : [[error]]);
  });

  it.each<[string | RunOptions | undefined, string | null]>([
    [undefined, null],
    ['正在导入', '正在导入'],
    [{ label: '正在导出', failed: '导出失败' }, '正在导出'],
    [{ failed: '导出失败' }, null],
  ])('is busy while the action runs, with its label: %j', async (how, label) => {
    const { result } = renderHook(() => useAction());
    let finish: () => void = () => {};
    let running: Promise<unknown> = Promise.resolve();
    act(() => {
      running = result.current.run(() => new Promise<void>((done) => (finish = done)), how);
    });
    expect(result.current.busy).toBe(true);
    expect(result.current.label).toBe(label);
    await act(async () => {
      finish();
      await running;
    });
    expect([result.current.busy, result.current.label]).toEqual([false, null]);
  });

  it('clears the last refusal when the next action starts, and lets the screen set its own', async () => {
    const { result } = renderHook(() => useAction());
    await act(async () => {
      await result.current.run(() => Promise.reject(new Error('第一次失败')));
    });
    expect(result.current.error).toBe('第一次失败');
    let finish: () => void = () => {};
    act(() => {
      void result.current.run(() => new Promise<void>((done) => (finish = done)));
    });
    expect(result.current.error).toBeNull();
    await act(async () => finish());
    act(() => result.current.setError('请先选择文件夹'));
    expect(result.current.error).toBe('请先选择文件夹');
  });
});
