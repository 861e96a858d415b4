// The page's one copy of the agent runs, wired to the back end's commands.
import { notify } from '../common/notices';
import {
  cloudAgentDecideApproval,
  cloudAgentExecuteLocalTask,
  cloudAgentFeedback,
  cloudAgentGet,
  cloudAgentIngestArtifacts,
  cloudAgentList,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { registerDriver } from '../workflow/runner/service';
import { AgentRuns } from './agentRuns';
import { cloudAgentDriver, skillDriver } from './workflowCards';

export const agentRuns = new AgentRuns({
  list: cloudAgentList,
  get: (runId) => cloudAgentGet({ runId }),
  executeLocalTask: (runId) => cloudAgentExecuteLocalTask({ runId }),
  ingest: (runId) => cloudAgentIngestArtifacts({ runId }),
  approve: (runId, approvalId) => cloudAgentDecideApproval({ runId, approvalId, approve: true }),
  accept: (runId) => cloudAgentFeedback({ runId, feedbackAction: 'accept', text: '' }),
  notify,
  log: (what, e) => console.warn(`${what}：${errorText(e)}`),
  errorText,
});

// The workflow's cloud agent and skill cards follow their runs through this same copy.
registerDriver(cloudAgentDriver({ runs: agentRuns }));
registerDriver(skillDriver({ runs: agentRuns }));
