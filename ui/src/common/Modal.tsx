import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Store, useStore } from './store';

/** How many modal dialogs are open: the update dialog waits until none is. */
export const openModals = new Store(0);

export function useOtherModalsOpen(): boolean {
  return useStore(openModals) > 0;
}

export function Modal(props: {
  title: string;
  children: ReactNode;
  actions: ReactNode;
  onClose?: () => void;
  counted?: boolean;
  testId?: string;
}) {
  const counted = props.counted ?? true;
  useEffect(() => {
    if (!counted) return;
    openModals.set((n) => n + 1);
    return () => openModals.set((n) => n - 1);
  }, [counted]);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div className="modal" role="dialog" aria-modal="true" aria-label={props.title} data-testid={props.testId}>
        <h2 className="modal-title">{props.title}</h2>
        <div className="modal-body">{props.children}</div>
        <div className="modal-actions">{props.actions}</div>
      </div>
    </div>
  );
}

/** A one-line text question (names of folders, collections, assets). */
export function TextPrompt(props: {
  title: string;
  label: string;
  initial?: string;
  confirm?: string;
  onSubmit: (value: string) => void;
  onCancel: () => void;
}) {
  const [value, setValue] = useState(props.initial ?? '');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const ok = value.trim().length > 0;
  return (
    <Modal
      title={props.title}
      onClose={props.onCancel}
      actions={
        <>
          <button onClick={props.onCancel}>取消</button>
          <button className="primary" disabled={!ok} onClick={() => props.onSubmit(value.trim())}>
            {props.confirm ?? '确定'}
          </button>
        </>
      }
    >
      <label className="field">
        <span>{props.label}</span>
        <input
          ref={input}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && ok) props.onSubmit(value.trim());
            if (e.key === 'Escape') props.onCancel();
          }}
        />
      </label>
    </Modal>
  );
}
