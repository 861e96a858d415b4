// 验证: a picture made from the profile's rules for a theme, then kept in the library or thrown away.
import { useEffect, useRef, useState } from 'react';
import { Modal } from '../common/Modal';
import { notify } from '../common/notices';
import { convertFileSrc } from '../ipc/client';
import {
  visualProfileConfirmValidation,
  visualProfileDiscardValidation,
  visualProfileGenerateValidation,
} from '../ipc/commands';
import { errorText } from '../ipc/transport';
import type { ValidationImage, VisualProfileDetailReply } from '../ipc/types';
import { THEME_MAX, charCount, themeProblem } from './profileModel';
import { ErrorText } from '../common/ErrorText';

const discard = (path: string) => visualProfileDiscardValidation({ imagePath: path }).catch(() => null);

export function ValidationDialog(props: {
  profile: VisualProfileDetailReply;
  /** Saves pending edits first; false stops the validation. */
  beforeGenerate: () => Promise<boolean>;
  onClose: () => void;
}) {
  const [theme, setTheme] = useState('');
  const [busy, setBusy] = useState<string | null>(null);
  const [image, setImage] = useState<ValidationImage | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Once the dialog is gone, a picture still on its way is thrown away when it arrives.
  const closed = useRef(false);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    closed.current = false;
    return () => {
      closed.current = true;
      if (shown.current) void discard(shown.current);
      shown.current = null;
    };
  }, []);

  const problem = themeProblem(theme);

  const generate = async () => {
    if (problem) return setError(problem);
    setError(null);
    if (image) {
      void discard(image.imagePath);
      shown.current = null;
      setImage(null);
    }
    setBusy('正在保存草稿…');
    try {
      if (!(await props.beforeGenerate())) return;
      setBusy('正在生成验证图…');
      const made = await visualProfileGenerateValidation({ profileId: props.profile.id, theme: theme.trim() });
      if (closed.current) {
        void discard(made.imagePath);
        return;
      }
      shown.current = made.imagePath;
      setImage(made);
    } catch (e) {
      if (!closed.current) setError(errorText(e));
    } finally {
      if (!closed.current) setBusy(null);
    }
  };

  const keep = async () => {
    if (!image) return;
    setBusy('正在保存到素材库…');
    try {
      const kept = await visualProfileConfirmValidation({ profileId: props.profile.id, imagePath: image.imagePath });
      shown.current = null;
      notify(`验证图已保存到素材库：${kept.name}`);
      props.onClose();
    } catch (e) {
      setError(errorText(e));
      setBusy(null);
    }
  };

  const drop = async () => {
    if (!image) return;
    setBusy('正在丢弃…');
    try {
      await visualProfileDiscardValidation({ imagePath: image.imagePath });
      shown.current = null;
      setImage(null);
      notify('已丢弃验证图');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Modal
      title={`验证「${props.profile.name}」`}
      onClose={props.onClose}
      testId="vp-validation"
      actions={
        <>
          <button onClick={props.onClose}>关闭</button>
          {image && (
            <button data-testid="vp-discard" disabled={busy !== null} onClick={() => void drop()}>
              丢弃
            </button>
          )}
          {image && (
            <button data-testid="vp-keep" disabled={busy !== null} onClick={() => void keep()}>
              保留
            </button>
          )}
          <button
            className="primary"
            data-testid="vp-generate"
            disabled={busy !== null || problem !== null}
            onClick={() => void generate()}
          >
            {image ? '重新生成' : '生成'}
          </button>
        </>
      }
    >
      <label className="field">
        <span>验证主题</span>
        <input
          autoFocus
          value={theme}
          placeholder="例如：咖啡杯"
          onChange={(e) => setTheme(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            if (!busy && !problem) void generate();
          }}
        />
        <span className="muted">
          {charCount(theme.trim())}/{THEME_MAX}
        </span>
      </label>
      {busy && (
        <div className="vp-progress" data-testid="vp-validation-progress">
          <div className="bar indeterminate">
            <div className="bar-fill" />
          </div>
          <span>{busy}</span>
        </div>
      )}
      {error && (
        <div className="error-box" role="alert" data-testid="vp-validation-error">
          <ErrorText text={error} />
        </div>
      )}
      {image && (
        <div className="vp-validation-picture">
          <img src={convertFileSrc(image.imagePath)} alt="验证图" data-testid="vp-validation-image" />
          <details>
            <summary>提示词</summary>
            <pre>{image.prompt}</pre>
          </details>
        </div>
      )}
    </Modal>
  );
}
