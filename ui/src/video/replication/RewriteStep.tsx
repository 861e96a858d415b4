// The third step: the analysis rewritten by the cloud after the case's direction, persona and rules.
import { useState } from 'react';
import { ErrorLine } from '../../common/ErrorText';
import { videoReplication } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { jobRunning, offered, type CaseItem } from './model';
import { JobEnd, JobStatus, useJobSend, type SaveCase, type StepProps } from './shared';

/** A text field of the case, saved when it loses the focus; a refused save keeps the text. */
function CaseText(props: {
  item: CaseItem;
  field: 'rewriteDirection' | 'persona' | 'rules';
  label: string;
  rows: number;
  save: SaveCase;
}) {
  const stored = typeof props.item[props.field] === 'string' ? (props.item[props.field] as string) : '';
  const [text, setText] = useState(stored);
  return (
    <label className="field">
      <span>{props.label}</span>
      <textarea
        rows={props.rows}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => text !== stored && void props.save(props.item, { [props.field]: text })}
      />
    </label>
  );
}

export function RewriteStep(props: StepProps & { capabilities: unknown }) {
  const { item, projectId, save } = props;
  const job = item.rewriteJob;
  const credits = offered(props.capabilities, 'text-rewrite');
  const { sending, error, setError, create, resume } = useJobSend(projectId);
  const [result, setResult] = useState(typeof item.rewrittenText === 'string' ? item.rewrittenText : '');

  const run = (action: 'create' | 'resume') =>
    action === 'create'
      ? create({
          operation: 'rewrite',
          title: item.title || '视频复刻',
          caseId: item.id,
          referenceId: item.referenceId,
          sourceAnalysisId: item.appliedAnalysisId,
          inputText: item.analysisText ?? '',
          rewriteDirection: typeof item.rewriteDirection === 'string' ? item.rewriteDirection : '',
          persona: item.persona ?? '',
          rules: item.rules ?? '',
        })
      : resume(job!.id);

  // The edited result goes into the rewrite job and the case; a refusal keeps the text.
  const saveResult = async () => {
    if (!job || result === item.rewrittenText) return;
    setError(null);
    try {
      await videoReplication({ projectId, action: 'save-result', data: { id: job.id, text: result } });
      await save(item, { rewrittenText: result });
    } catch (e) {
      setError(errorText(e));
    }
  };

  const finished = job?.state === 'rewritten' && !!job.rewrittenText;
  const applied = !!job && item.appliedRewriteId === job.id;
  return (
    <div className="rep-step" data-testid="rep-rewrite">
      <h3>改写方向</h3>
      <CaseText item={item} field="rewriteDirection" label="改写方向" rows={3} save={save} />
      <CaseText item={item} field="persona" label="人设" rows={2} save={save} />
      <CaseText item={item} field="rules" label="改写规则" rows={3} save={save} />
      <JobStatus job={job} testId="rep-rewrite-state" busy="正在改写" />
      {(!job || job.state === 'rewritten') && (
        <button disabled={sending || credits === null || jobRunning(job)} onClick={() => void run('create')}>
          {credits === null ? '文案改写暂不可用' : `${job ? '重新改写' : '开始改写'}（${credits} 积分）`}
        </button>
      )}
      <JobEnd
        job={job}
        sending={sending}
        resume="继续改写"
        onResume={() => void run('resume')}
        result={
          finished && !applied
            ? {
                text: job.rewrittenText!,
                testId: 'rep-rewrite-text',
                label: '采用改写结果',
                onApply: () => {
                  setResult(job.rewrittenText!);
                  void save(item, { rewrittenText: job.rewrittenText!, appliedRewriteId: job.id, step: 4 });
                },
              }
            : null
        }
      />
      {applied && (
        <label className="field">
          <span>改写结果</span>
          <textarea
            rows={8}
            value={result}
            onChange={(e) => setResult(e.target.value)}
            onBlur={() => void saveResult()}
          />
        </label>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
