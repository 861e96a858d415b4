// The frame every provider section shares: a title with its state, the back end's reason, the
// progress of a running install or login, and the section's own actions.
import type { ReactNode } from 'react';
import type { HealthView, SetupState } from './providerHealth';
import { ErrorText } from '../common/ErrorText';

export type PillTone = 'checking' | 'ok' | 'busy' | 'warn' | 'bad';

export function StatusPill(props: { tone: PillTone; label: string; testId?: string }) {
  return (
    <span className={`status-pill ${props.tone}`} data-testid={props.testId}>
      {props.label}
    </span>
  );
}

/** A bar when the share is known, else a moving one, with the latest progress line. */
export function ProgressLine(props: { line: string | null; percent: number | null; testId?: string }) {
  return (
    <div className="update-progress provider-progress" data-testid={props.testId}>
      <div className={props.percent === null ? 'bar indeterminate' : 'bar'}>
        <div className="bar-fill" style={props.percent === null ? undefined : { width: `${props.percent}%` }} />
      </div>
      <span className="progress-text">{props.line ?? '进行中…'}</span>
    </div>
  );
}

export function ProviderCard(props: {
  title: string;
  testId: string;
  pill: { tone: PillTone; label: string };
  reason?: string;
  hint?: ReactNode;
  setup?: SetupState;
  children?: ReactNode;
}) {
  const { setup } = props;
  return (
    <section className="card provider" data-testid={props.testId}>
      <div className="provider-head">
        <h3>{props.title}</h3>
        <StatusPill tone={props.pill.tone} label={props.pill.label} testId={`${props.testId}-state`} />
      </div>
      {props.hint && <p className="muted provider-hint">{props.hint}</p>}
      {props.reason && (
        <p className="provider-reason" data-testid={`${props.testId}-reason`}>
          {props.reason}
        </p>
      )}
      {setup?.running && <ProgressLine line={setup.line} percent={setup.percent} testId={`${props.testId}-progress`} />}
      {setup?.error && (
        <p className="error-text" data-testid={`${props.testId}-error`}>
          <ErrorText text={setup.error} />
        </p>
      )}
      {props.children}
    </section>
  );
}

export function healthPill(view: HealthView): { tone: PillTone; label: string } {
  return { tone: view.tone === 'ok' || view.tone === 'checking' ? view.tone : 'warn', label: view.label };
}
