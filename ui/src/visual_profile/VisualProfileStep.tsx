// 提炼 on a visual-profile card of the canvas workflow: the card's pictures and written
// requirements become a profile draft kept under the card's own scope; the card then carries the
// profile and version as its output.
import { useState } from 'react';
import { notify } from '../common/notices';
import { codexDescribeAsset, visualProfileExtractInputs, visualProfileInputPreview } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { DESCRIBE_PROVIDER } from './profileModel';
import { useProjectId } from './stepContext';
import './visual-profile.css';
import {
  DESCRIBE_INSTRUCTION,
  extractionIds,
  progressText,
  runStepExtract,
  stepOutput,
  type StepProgress,
} from './stepModel';
import { ErrorText } from '../common/ErrorText';

export interface StepOutput {
  type: 'visual-profile';
  profileId: string;
  version: number;
}

export function VisualProfileStep(props: {
  nodeId: string;
  name: string;
  assetIds: string[];
  requirements: string;
  output: { profileId?: unknown; version?: unknown } | null;
  readOnly: boolean;
  onName: (name: string) => void;
  onOutput: (output: StepOutput) => void;
}) {
  const projectId = useProjectId();
  const [progress, setProgress] = useState<StepProgress | null>(null);
  const [error, setError] = useState<string | null>(null);
  const extract = async () => {
    if (!projectId) return;
    setError(null);
    try {
      const d = await runStepExtract(
        {
          projectId,
          nodeId: props.nodeId,
          name: props.name,
          assetIds: props.assetIds,
          requirements: props.requirements,
        },
        {
          preview: (assetIds, requirements) => visualProfileInputPreview({ assetIds, requirements }),
          describe: (assetId) =>
            codexDescribeAsset({ assetId, instruction: DESCRIBE_INSTRUCTION, provider: DESCRIBE_PROVIDER }),
          extract: (args) => visualProfileExtractInputs(args),
        },
        setProgress,
      );
      props.onOutput(stepOutput(d) as StepOutput);
      notify(`已提炼视觉设定「${d.name}」第 ${d.version} 版`);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setProgress(null);
    }
  };
  const version = typeof props.output?.version === 'number' ? props.output.version : null;
  // As many as the extraction is given: each picture once.
  const pictures = extractionIds(props.assetIds).length;
  return (
    <div className="workflow-vp-step nodrag" data-testid="vp-step">
      <input
        aria-label="视觉设定名称"
        placeholder="视觉设定名称"
        value={props.name}
        maxLength={80}
        disabled={props.readOnly || progress !== null}
        onChange={(e) => props.onName(e.target.value)}
      />
      <button
        disabled={props.readOnly || progress !== null || !projectId || props.name.trim() === ''}
        onClick={() => void extract()}
      >
        提炼
      </button>
      {error ? (
        <div className="error-text small" role="alert" data-testid="vp-step-error" title={error}>
          <ErrorText text={error} />
        </div>
      ) : (
        <div className="muted small" data-testid="vp-step-state">
          {progress
            ? progressText(progress)
            : version !== null
              ? `已提炼第 ${version} 版（${pictures} 张图片）`
              : `${pictures} 张图片，提示词作为视觉要求`}
        </div>
      )}
    </div>
  );
}
