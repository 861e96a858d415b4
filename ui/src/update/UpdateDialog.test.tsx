import { act, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { setTransport } from '../ipc/client';
import { Modal } from '../common/Modal';
import { UpdateDialog } from './UpdateViews';
import { UpdateFlow } from './updateFlow';

setTransport({
  kind: 'bridge',
  label: 'main',
  invoke: async () => null as never,
  listen: async () => () => {},
  convertFileSrc: (p) => p,
});

function flowWithRelease() {
  return new UpdateFlow({
    check: async () => ({ currentVersion: '26.10.2301', version: '27.1.1', date: null, body: null }),
    download: async () => null,
    install: async () => null,
    restart: async () => null,
    onDownloadProgress: async () => () => {},
    busy: () => ({ migration: false, tasks: false, organising: false }),
    saveCanvas: async () => {},
  });
}

describe('update dialog', () => {
  it('waits while another dialog is open, then offers the update with its texts', async () => {
    const flow = flowWithRelease();
    const view = render(
      <>
        <Modal title="别的对话框" actions={null}>
          x
        </Modal>
        <UpdateDialog flow={flow} />
      </>,
    );
    await act(() => flow.check(true));
    expect(screen.queryByText('发现新版本')).toBeNull();

    view.rerender(<UpdateDialog flow={flow} />);
    expect(screen.getByText('发现新版本')).toBeTruthy();
    expect(screen.getByText('是否更新 Quorvelle？下载完成后，可确认安装并重启应用。')).toBeTruthy();
    expect(screen.getByRole('button', { name: '立即更新' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '暂不更新' })).toBeTruthy();

    await act(() => flow.press());
    expect(screen.getByRole('button', { name: '安装并重启' })).toBeTruthy();
    expect(screen.getByRole('button', { name: '稍后处理' })).toBeTruthy();
    act(() => screen.getByRole('button', { name: '稍后处理' }).click());
    expect(screen.queryByText('发现新版本')).toBeNull();
  });
});
