// 视觉设定 of one library folder: its profiles, local and cloud extraction, the detail with the
// draft editor, confirm/archive, share files and validation pictures.
import { useRef, useState } from 'react';
import { useCountedModal, useModalLayer } from '../common/Modal';
import { ErrorText } from '../common/ErrorText';
import { AskDialog } from './AskDialog';
import { ProfileDetail } from './ProfileDetail';
import { ProfileList } from './ProfileList';
import { useVisualProfiles } from './useVisualProfiles';
import { ValidationDialog } from './ValidationDialog';
import { VisualProfileHead, VisualProfileProgress } from './VisualProfileHead';
import './visual-profile.css';

export interface ProfileFolder {
  id: string;
  name: string;
}

export function VisualProfilePanel(props: { folder: ProfileFolder; onClose: () => void }) {
  const { folder } = props;
  const box = useRef<HTMLDivElement>(null);
  useCountedModal();
  const profiles = useVisualProfiles(folder.id, props.onClose);
  const { detail, error, ask } = profiles;
  const [validating, setValidating] = useState(false);
  useModalLayer(box, profiles.requestClose);

  return (
    <div className="modal-backdrop">
      <div
        ref={box}
        className="vp-panel"
        role="dialog"
        aria-modal="true"
        aria-label={`视觉设定：${folder.name}`}
        data-testid="visual-profile-panel"
        tabIndex={-1}
      >
        <VisualProfileHead
          folderName={folder.name}
          working={profiles.working}
          onExtractLocal={() => void profiles.extractLocal()}
          onExtractCloud={() => void profiles.extractCloud()}
          onImport={(f) => void profiles.importShare(f)}
          onClose={profiles.requestClose}
        />
        <VisualProfileProgress busy={profiles.busy} cloud={profiles.cloud} onStop={profiles.stopCloudExtract} />
        {error && (
          <div className="error-box" data-testid="vp-error" role="alert">
            <ErrorText text={error} />
          </div>
        )}

        <div className="vp-body">
          <ProfileList
            list={profiles.list}
            own={profiles.own}
            imported={profiles.imported}
            activeId={detail?.id ?? null}
            onOpen={profiles.open}
          />
          <ProfileDetail profiles={profiles} onValidate={() => setValidating(true)} />
        </div>
        {ask && <AskDialog ask={ask} onDone={profiles.dismissAsk} />}
        {validating && detail && (
          <ValidationDialog
            profile={detail}
            // Pending edits of a draft are saved before its picture is made from them.
            beforeGenerate={() => (profiles.isDraft && profiles.dirty ? profiles.save() : Promise.resolve(true))}
            onClose={() => setValidating(false)}
          />
        )}
      </div>
    </div>
  );
}
