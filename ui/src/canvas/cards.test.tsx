import { ReactFlowProvider } from '@xyflow/react';
import { render, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import type { Asset, CanvasNode } from '../ipc/types';
import { AgentCard, AssetCard, PromptCard } from './cards';
import { CanvasContext, type CanvasContextValue } from '../cards/context';
import type { CardElement } from './model';
import { card } from './testSnapshot';

// An Agent card's payload as the run projection writes it, with markup where the cloud sends text.
const AGENT_PAYLOAD = {
  schema_version: 1,
  run_id: 'run-1',
  conversation_id: 'c',
  skill_id: 'layout',
  status: 'running',
  agent_runtime: 'cloud',
  current_step: '<img src=x onerror="window.__pwned=1">排版',
  progress: 40,
  budget_credits: 100,
  actual_credits: 12,
  visual_profile: null,
  events: [
    { seq: 1, event_type: 'plan', step: null, progress: null, summary: '第一步' },
    { seq: 2, event_type: 'tool', step: null, progress: null, summary: null },
    { seq: 3, event_type: 'tool', step: null, progress: null, summary: '第三步' },
    { seq: 4, event_type: 'note', step: null, progress: 50, summary: '<b>第四步</b>' },
  ],
  approvals: [
    {
      id: 'ap1',
      kind: 'budget',
      status: 'pending',
      proposal_hash: '',
      planned_tool_count: 2,
      estimated_additional_credits: 5,
      title: '追加预算',
      summary: null,
    },
  ],
  clarifications: [{ id: 'q1', status: 'pending', question: '要横版还是竖版？', recommended_answer: null }],
  artifacts: [],
};

function props(node: CanvasNode) {
  return { id: node.id, data: { node }, selected: false } as unknown as Parameters<typeof AgentCard>[0] & {
    data: CardElement['data'];
  };
}

function within(children: ReactNode, assets: Asset[] = []) {
  const value: CanvasContextValue = {
    assets: new Map(assets.map((a) => [a.id, a])),
    actions: { resized: () => {}, menu: () => {}, saveNote: () => {}, renameGroup: () => {} },
    showNames: true,
    generation: 0,
  };
  return render(
    <ReactFlowProvider>
      <CanvasContext.Provider value={value}>{children}</CanvasContext.Provider>
    </ReactFlowProvider>,
  );
}

describe('cards', () => {
  it('draws an Agent card from its payload: status, progress, step, latest events, approvals, questions', () => {
    installTestBackend();
    const node = card('g', {
      kind: 'agent_group',
      threadId: 't',
      payloadJson: JSON.stringify(AGENT_PAYLOAD),
      width: 286,
      height: 184,
    });
    const { container } = within(<AgentCard {...props(node)} />);
    expect(screen.getByTestId('agent-status').textContent).toBe('运行中');
    expect(screen.getByLabelText('进度 40%')).toBeTruthy();
    expect(screen.getByTestId('agent-step').textContent).toBe('<img src=x onerror="window.__pwned=1">排版');
    expect([...screen.getByTestId('agent-events').querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      '<b>第四步</b>',
      '第三步',
      'tool',
    ]);
    expect(screen.getByTestId('agent-approvals').textContent).toBe('待批准：追加预算（待处理）');
    expect(screen.getByTestId('agent-clarifications').textContent).toBe('问题：要横版还是竖版？（待处理）');
    // Markup from the cloud stays text.
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
  });

  it('survives an Agent payload of the wrong shape', () => {
    installTestBackend();
    const node = card('g', {
      kind: 'agent_group',
      payloadJson: '{"schema_version":1,"events":"x","approvals":[null,3],"progress":"a"}',
    });
    within(<AgentCard {...props(node)} />);
    expect(screen.getByTestId('agent-status').textContent).toBe('未运行');
    expect(screen.getByTestId('agent-events').children).toHaveLength(0);
  });

  it('shows a prompt card with its status and provider', () => {
    installTestBackend();
    const node = card('p', {
      kind: 'prompt',
      payloadJson: JSON.stringify({ schema_version: 1, text: '海边', status: 'failed', provider: 'dreamina' }),
    });
    within(<PromptCard {...props(node)} />);
    expect(screen.getByTestId('prompt-status').textContent).toBe('失败');
    expect(screen.getByText('海边')).toBeTruthy();
    expect(screen.getByText('dreamina')).toBeTruthy();
  });

  it('loads a picture only from the thumbnail path the back end gave, never from the payload', () => {
    installTestBackend();
    const payload = {
      schema_version: 1,
      snapshot: { name: 'x', width: 1, height: 1 },
      execution: null,
      url: 'https://evil.example/x.png',
    };
    const node = card('a', { kind: 'asset', assetId: 'a1', role: 'reference', payloadJson: JSON.stringify(payload) });
    const { container, unmount } = within(<AssetCard {...props(node)} />, [
      { id: 'a1', name: '<script>雪</script>', thumb_path: '/lib/thumbs/a1.webp' } as Asset,
    ]);
    expect([...container.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual([
      'asset:///lib/thumbs/a1.webp',
    ]);
    expect(screen.getByText('<script>雪</script>')).toBeTruthy();
    unmount();
    // Without the library record: the payload's name as text, and no picture at all.
    const { container: c2 } = within(<AssetCard {...props(node)} />);
    expect(c2.querySelector('img')).toBeNull();
    expect(screen.getByText('x')).toBeTruthy();
  });

  it('draws the lock of a locked card as a picture, not as a character the fonts may lack', () => {
    installTestBackend();
    const node = card('p', {
      kind: 'prompt',
      positionLocked: true,
      payloadJson: JSON.stringify({ schema_version: 1, text: '海边', status: 'done' }),
    });
    within(<PromptCard {...props(node)} />);
    const lock = screen.getByTitle('位置已锁定');
    expect(lock.querySelector('svg')).not.toBeNull();
    expect(lock.textContent).toBe('');
  });
});
