// A question asked before something is dropped or archived: its own answer, or 取消.
import { Modal } from '../common/Modal';
import type { Ask } from './useVisualProfiles';

export function AskDialog({ ask, onDone }: { ask: Ask; onDone: () => void }) {
  return (
    <Modal
      title="请确认"
      onClose={onDone}
      testId="vp-ask"
      actions={
        <>
          <button onClick={onDone}>取消</button>
          <button
            className="danger"
            onClick={() => {
              onDone();
              ask.onYes();
            }}
          >
            {ask.yes}
          </button>
        </>
      }
    >
      <p>{ask.text}</p>
    </Modal>
  );
}
