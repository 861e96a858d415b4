// The second step: the cloud's analysis of the reference video, taken over as editable text.
import { useState } from 'react';
import { ErrorLine } from '../../common/ErrorText';
import { offered } from './model';
import { JobEnd, JobStatus, useJobSend, type StepProps } from './shared';

export function AnalysisStep(props: StepProps & { capabilities: unknown }) {
  const { item, save } = props;
  const job = item.analysisJob;
  const credits = offered(props.capabilities, 'video-analysis');
  const { sending, error, create, resume } = useJobSend(props.projectId);
  const [text, setText] = useState(item.analysisText ?? '');

  const run = (action: 'create' | 'resume') =>
    action === 'create'
      ? create({
          operation: 'analyze',
          title: item.title || '视频复刻',
          caseId: item.id,
          referenceId: item.referenceId,
        })
      : resume(job!.id);

  const finished = job?.state === 'analyzed' && !!job.analysis;
  return (
    <div className="rep-step" data-testid="rep-analysis">
      <h3>分析视频</h3>
      <JobStatus job={job} testId="rep-analysis-state" busy="正在分析" />
      {!job && (
        <button className="primary" disabled={sending || credits === null} onClick={() => void run('create')}>
          {credits === null ? '视频分析暂不可用' : `开始分析（${credits} 积分）`}
        </button>
      )}
      <JobEnd
        job={job}
        sending={sending}
        resume="继续分析"
        onResume={() => void run('resume')}
        result={
          finished && item.appliedAnalysisId !== job.id
            ? {
                text: job.analysis!,
                testId: 'rep-analysis-text',
                label: '采用分析结果',
                onApply: () => {
                  setText(job.analysis!);
                  void save(item, {
                    analysisText: job.analysis!,
                    appliedAnalysisId: job.id,
                    step: Math.max(3, item.step ?? 1),
                  });
                },
              }
            : null
        }
      />
      {item.appliedAnalysisId && (
        <label className="field">
          <span>分析文本</span>
          <textarea
            rows={8}
            value={text}
            onChange={(e) => setText(e.target.value)}
            onBlur={() => text !== (item.analysisText ?? '') && void save(item, { analysisText: text })}
          />
        </label>
      )}
      <ErrorLine error={error} />
    </div>
  );
}
