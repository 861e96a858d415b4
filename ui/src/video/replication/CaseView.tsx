// The chosen case: its name, where it stands among the four steps, and the steps it has reached.
import { useEffect, useState } from 'react';
import { STEPS } from './model';
import { AnalysisStep } from './AnalysisStep';
import { GenerateStep } from './GenerateStep';
import { ReferenceStep } from './ReferenceStep';
import { ReferenceVideo } from './ReferenceVideo';
import { RewriteStep } from './RewriteStep';
import type { StepProps } from './shared';

export function CaseView(props: StepProps & { capabilities: unknown; prefs: unknown }) {
  const { item, projectId, save } = props;
  const [title, setTitle] = useState(item.title ?? '');
  const step = item.step ?? 1;
  const saveTitle = () => {
    if (title !== (item.title ?? '')) void save(item, { title });
  };
  // A reference the listing found for the case (a finished Douyin acquisition) is bound to it.
  const bound = !!item.referenceId && step < 2;
  useEffect(() => {
    if (bound) void save(item, { step: 2 });
  }, [bound]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="rep-case-view" data-testid="rep-case-view">
      <label className="field">
        <span>任务名称</span>
        <input
          value={title}
          maxLength={100}
          onChange={(e) => setTitle(e.target.value)}
          onBlur={saveTitle}
          onKeyDown={(e) => e.key === 'Enter' && saveTitle()}
        />
      </label>
      <ol className="rep-steps">
        {STEPS.map((s, i) => (
          <li key={s} className={i + 1 === step ? 'active' : i + 1 < step ? 'done' : ''} aria-current={i + 1 === step}>
            {i + 1}. {s}
          </li>
        ))}
      </ol>
      {item.referenceId ? (
        <>
          <ReferenceVideo item={item} projectId={projectId} />
          <AnalysisStep item={item} projectId={projectId} save={save} capabilities={props.capabilities} />
          {item.appliedAnalysisId && (
            <RewriteStep item={item} projectId={projectId} save={save} capabilities={props.capabilities} />
          )}
          {item.appliedRewriteId && <GenerateStep item={item} projectId={projectId} prefs={props.prefs} />}
        </>
      ) : (
        <ReferenceStep item={item} projectId={projectId} save={save} />
      )}
    </div>
  );
}
