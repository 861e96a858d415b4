// 分类: sorting pictures by the user's own labels, over the library, a project, a folder on disk
// or the data folder; the chosen scope's labels beside the run.
import { Modal } from '../common/Modal';
import { reclassifyAll } from '../ipc/commands';
import { LabelsView } from './LabelsView';
import { reclassifyAllQuestion } from './relabelNotes';
import { ClassificationControls } from './ClassificationControls';
import { ClassificationStatus } from './ClassificationStatus';
import { ScopePicker } from './ScopePicker';
import { useClassification } from './useClassification';
import './classification.css';

export function ClassificationScreen() {
  const c = useClassification();
  return (
    <div className="classification" data-testid="classification-screen">
      <div className="cls-main">
        <ScopePicker c={c} />

        <ClassificationControls c={c} />

        {c.status && <ClassificationStatus c={c} status={c.status} />}
      </div>
      {c.askReclassify && (
        <Modal
          title="全部重新分类？"
          testId="cls-reclassify-confirm"
          onClose={() => c.setAskReclassify(false)}
          actions={
            <>
              <button onClick={() => c.setAskReclassify(false)}>取消</button>
              <button
                className="primary"
                onClick={() => {
                  c.setAskReclassify(false);
                  void c.run(reclassifyAll);
                }}
              >
                重新分类
              </button>
            </>
          }
        >
          <p>{reclassifyAllQuestion(c.classifier)}</p>
        </Modal>
      )}
      <aside className="cls-side">
        <LabelsView key={JSON.stringify(c.scope)} scope={c.scope} />
      </aside>
    </div>
  );
}
