import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Notices, notices, notify } from './notices';

describe('notices', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    notices.set([]);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('close by themselves, an error after long enough to be read, or at once by their button', () => {
    render(<Notices />);
    act(() => {
      notify('已导出 2 个文件');
      notify('导入失败：无法读取', 'error');
    });
    expect(screen.getAllByTestId('notice-info')).toHaveLength(1);
    act(() => void vi.advanceTimersByTime(4000));
    expect(screen.queryByTestId('notice-info')).toBeNull();
    expect(screen.getByTestId('notice-error').textContent).toContain('导入失败：无法读取');
    act(() => void vi.advanceTimersByTime(11000));
    expect(screen.queryByTestId('notice-error')).toBeNull();

    act(() => notify('保存失败', 'error'));
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(screen.queryByTestId('notice-error')).toBeNull();
  });
});
