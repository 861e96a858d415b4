import { useEffect, useEffectEvent, useRef, useState, type ReactNode, type RefObject } from 'react';
import { Store, useStore } from './store';

/** How many modal dialogs are open: the update dialog waits until none is. */
export const openModals = new Store(0);

export function useOtherModalsOpen(): boolean {
  return useStore(openModals) > 0;
}

// The open layers, newest last: Esc closes only the one on top.
const layers: symbol[] = [];

/**
 * What every modal layer does: Esc closes it (and only it, not the screen below), the keyboard
 * focus moves into it when it opens (unless a control inside took it, as `autoFocus` does) and
 * goes back to where it was when it closes.
 */
export function useModalLayer(ref: RefObject<HTMLElement | null>, onClose: (() => void) | undefined): void {
  const close = useEffectEvent(() => onClose?.());
  useEffect(() => {
    const me = Symbol('layer');
    layers.push(me);
    const before = document.activeElement as HTMLElement | null;
    if (ref.current && !ref.current.contains(document.activeElement)) ref.current.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || layers[layers.length - 1] !== me) return;
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    // Capture: the layer hears Esc before the screen's own keys do.
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      layers.splice(layers.indexOf(me), 1);
      if (before?.isConnected && before !== document.body) before.focus({ preventScroll: true });
    };
  }, [ref]);
}

/** Counts an open modal for as long as the component is shown (`counted`). */
export function useCountedModal(counted = true): void {
  useEffect(() => {
    if (!counted) return;
    openModals.set((n) => n + 1);
    return () => openModals.set((n) => n - 1);
  }, [counted]);
}

export function Modal(props: {
  title: string;
  children: ReactNode;
  actions: ReactNode;
  onClose?: () => void;
  counted?: boolean;
  testId?: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useCountedModal(props.counted ?? true);
  useModalLayer(box, props.onClose);
  return (
    <div className="modal-backdrop" onMouseDown={(e) => e.target === e.currentTarget && props.onClose?.()}>
      <div
        ref={box}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-label={props.title}
        data-testid={props.testId}
        tabIndex={-1}
      >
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
            if (e.key !== 'Enter') return;
            // The key is used up here: its keypress must not press the button that gets the focus
            // back when the dialog closes.
            e.preventDefault();
            if (ok) props.onSubmit(value.trim());
          }}
        />
      </label>
    </Modal>
  );
}
