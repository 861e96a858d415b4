import { Profiler } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../ipc/client';
import { installTestBackend } from '../common/testBackend';
import { ReplicationManager } from './ReplicationManager';
import {
  caseId,
  DEFAULT_PERSONA,
  DEFAULT_RULES,
  offered,
  preferenceDefaults,
  saveData,
  withLocal,
  type CaseItem,
} from './replication';

afterEach(() => setTransport(null));

describe('replication model', () => {
  it('makes record ids of UUIDs without dashes', () => {
    expect(caseId('0F8FAD5B-D9CB-469F-A165-70867728950E')).toBe('0f8fad5bd9cb469fa16570867728950e');
  });

  it.each([
    [null, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ products: [] }, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ persona: '  ', rules: 5, products: [] }, DEFAULT_PERSONA, DEFAULT_RULES],
    [{ persona: '主播', rules: '短句', products: [] }, '主播', '短句'],
  ])('new cases start from the stored preferences or ours: %j', (prefs, persona, rules) => {
    expect(preferenceDefaults(prefs)).toEqual({ persona, rules });
  });

  it.each([
    [{ services: [{ operation: 'video-analysis', available: true, credits: 5 }] }, 5],
    [{ services: [{ operation: 'video-analysis', available: false, credits: 5 }] }, null],
    [{ services: [{ operation: 'video-analysis', available: true, credits: 0 }] }, null],
    [{ services: [{ operation: 'text-rewrite', available: true, credits: 1 }] }, null],
    [{ services: 'all' }, null],
    ['offline', null],
  ])('offers a service only when the cloud says it is available with credits: %j', (caps, credits) => {
    expect(offered(caps, 'video-analysis')).toBe(credits);
  });

  it('sends a case without what the listing added, and lays local versions over the listing', () => {
    const listed: CaseItem = {
      id: 'a'.repeat(32),
      kind: 'case',
      projectId: 'p',
      title: '旧',
      step: 2,
      createdAt: '2026',
      analysisJob: { id: 'j', state: 'queued' },
      reference: { id: 'r' },
      mediaPath: '/v.mp4',
    };
    expect(saveData(listed, { title: '新' })).toEqual({
      id: listed.id,
      kind: 'case',
      projectId: 'p',
      title: '新',
      step: 2,
    });
    const fresh: CaseItem = { id: 'b'.repeat(32), kind: 'case', projectId: 'p', step: 1 };
    const shown = withLocal(
      [listed],
      new Map([
        [listed.id, { ...listed, title: '改' }],
        [fresh.id, fresh],
      ]),
    );
    expect(shown.map((c) => [c.id[0], c.title])).toEqual([
      ['b', undefined],
      ['a', '改'],
    ]);
    expect(shown[1].analysisJob).toEqual({ id: 'j', state: 'queued' });
  });
});

describe('复刻任务', () => {
  it('saves a new case at once, and keeps a refused one on screen with the reason', async () => {
    let refuse = false;
    const b = installTestBackend({
      video_replication: (a) => {
        switch (a.action) {
          case 'case-list':
            return [];
          case 'preferences':
            return { persona: '主播', rules: '短句', products: [] };
          case 'capabilities':
            return { services: [] };
          case 'case-save':
            if (refuse) throw new Error('title 格式或长度无效');
            return { ...(a.data as object), createdAt: 'now' };
          default:
            throw new Error('未知视频复刻操作');
        }
      },
    });
    render(<ReplicationManager projectId="p1" onClose={() => {}} />);
    await waitFor(() => expect(screen.getByText('还没有复刻任务')).toBeTruthy());
    await waitFor(() => expect(b.argsOf('video_replication').some((a) => a.action === 'preferences')).toBe(true));
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '新建复刻任务' }));
    });
    const saves = b.argsOf('video_replication').filter((a) => a.action === 'case-save');
    expect(saves).toHaveLength(1);
    const data = saves[0].data as Record<string, unknown>;
    expect(saves[0].projectId).toBe('p1');
    expect(data.id).toMatch(/^[0-9a-f]{32}$/);
    expect(data).toMatchObject({ title: '未命名复刻任务', step: 1, persona: '主播', rules: '短句', kind: 'case' });

    refuse = true;
    const name = screen.getByRole('textbox', { name: '任务名称' });
    fireEvent.change(name, { target: { value: '改过的名字' } });
    await act(async () => {
      fireEvent.keyDown(name, { key: 'Enter' });
    });
    expect(screen.getByTestId('rep-error').textContent).toBe('title 格式或长度无效');
    expect(screen.getAllByTestId('rep-case')[0].textContent).toContain('改过的名字');
  });

  it('asks for the cases every 2.5 s and draws nothing when the reply is unchanged', async () => {
    vi.useFakeTimers();
    try {
      let reply: unknown[] = [{ id: 'a'.repeat(32), kind: 'case', projectId: 'p1', title: '一', step: 1 }];
      const b = installTestBackend({
        video_replication: (a) =>
          a.action === 'case-list' ? reply : a.action === 'preferences' ? { products: [] } : {},
      });
      let commits = 0;
      render(
        <Profiler id="rep" onRender={() => commits++}>
          <ReplicationManager projectId="p1" onClose={() => {}} />
        </Profiler>,
      );
      await act(async () => void (await vi.advanceTimersByTimeAsync(100)));
      expect(screen.getAllByTestId('rep-case')).toHaveLength(1);
      const lists = () => b.argsOf('video_replication').filter((a) => a.action === 'case-list').length;
      const [asked, drawn] = [lists(), commits];
      await act(async () => void (await vi.advanceTimersByTimeAsync(2500 * 4)));
      expect(lists()).toBe(asked + 4);
      expect(commits).toBe(drawn);
      reply = [...reply, { id: 'b'.repeat(32), kind: 'case', projectId: 'p1', title: '二', step: 2 }];
      await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
      expect(screen.getAllByTestId('rep-case')).toHaveLength(2);
      expect(commits).toBeGreaterThan(drawn);
    } finally {
      vi.useRealTimers();
    }
  });
});
