// A failure as the screen shows it: the plain sentence, and the back end's own text behind 详情.
import { useState } from 'react';
import { plainError } from './plainError';

export function ErrorText(props: { text: string }) {
  const { sentence, raw } = plainError(props.text);
  const [open, setOpen] = useState(false);
  return (
    <span className="plain-error" data-testid="plain-error">
      <span className="plain-error-sentence">{sentence}</span>
      {raw !== null && (
        <>
          {' '}
          <button
            type="button"
            className="plain-error-more"
            aria-expanded={open}
            onClick={(e) => {
              // Inside a card or a row the click is only for this disclosure.
              e.stopPropagation();
              setOpen((o) => !o);
            }}
          >
            详情
          </button>
          {open && (
            <code className="plain-error-raw" data-testid="error-raw">
              {raw}
            </code>
          )}
        </>
      )}
    </span>
  );
}

/** A refusal under a form, or nothing without one. */
export function ErrorLine(props: { error: string | null | undefined; alert?: boolean; testId?: string }) {
  if (!props.error) return null;
  return (
    <p className="error-text" role={props.alert === false ? undefined : 'alert'} data-testid={props.testId}>
      <ErrorText text={props.error} />
    </p>
  );
}

/** The running bar of an action whose end cannot be foreseen. */
export function BusyBar(props: { label: string }) {
  return (
    <div className="bar indeterminate" role="status" aria-label={props.label}>
      <div className="bar-fill" />
    </div>
  );
}
