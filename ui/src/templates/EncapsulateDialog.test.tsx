import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { installTestBackend } from '../common/testBackend';
import { EncapsulateDialog } from './CanvasTemplates';

describe('a refused encapsulation', () => {
  it.each([
    ['请先停止当前运行的工作流再封装', true],
    ['画板已变化，请重新打开封装面板', false],
  ])('shows "%s" as it is, with 停止工作流 beside it: %s', async (refusal, offersStop) => {
    installTestBackend();
    render(
      <EncapsulateDialog
        count={2}
        projectId="p1"
        templatePossible={false}
        onEncapsulate={() => Promise.reject(new Error(refusal))}
        onClose={() => {}}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: '封装' }));
    const box = await screen.findByTestId('encapsulate-error');
    expect(box.querySelector('span')?.textContent).toBe(refusal);
    expect(screen.queryByRole('button', { name: '停止工作流' }) !== null).toBe(offersStop);
  });
});
