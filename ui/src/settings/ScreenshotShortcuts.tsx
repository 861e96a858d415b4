// The settings page's screenshot card: the two global shortcuts with their recorder, the
// registration error the back end kept, and the capture and clipboard-pin actions.
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import type { ScreenshotShortcuts as Shortcuts } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { loadSettings } from './settingsState';
import { SHORTCUT_HINT, displayShortcut, shortcutFromKey } from './shortcutText';
import { ErrorText } from '../common/ErrorText';
import {
  screenshotPaste,
  screenshotRecordShortcut,
  screenshotSetShortcuts,
  screenshotShortcutStatus,
  screenshotStart,
} from '../ipc/commands';

type Role = 'capture' | 'paste';

function setRecording(recording: boolean) {
  screenshotRecordShortcut({ recording }).catch((e) => reportError('快捷键录入失败', e));
}

export function ScreenshotShortcutsCard(props: { value: Shortcuts }) {
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [recording, setRecordingRole] = useState<Role | null>(null);

  useEffect(() => {
    screenshotShortcutStatus()
      .then((s) => setError(s.error))
      .catch((e) => setError(errorText(e)));
  }, []);

  // The global shortcuts stay off in this window while a field waits for a key, and come back
  // when the page goes away mid-recording.
  useEffect(() => {
    if (!recording) return;
    setRecording(true);
    return () => setRecording(false);
  }, [recording]);

  const store = async (next: Shortcuts) => {
    try {
      await screenshotSetShortcuts({ shortcuts: next });
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
    await loadSettings().catch((e) => reportError('读取设置失败', e));
  };

  const onKey = (role: Role, e: React.KeyboardEvent) => {
    e.preventDefault();
    if (e.key === 'Escape') {
      setRecordingRole(null);
      setHint(null);
      return;
    }
    const text = shortcutFromKey(e);
    if (!text) {
      // A lone modifier is the start of a combination, not a refusal.
      if (!['Control', 'Alt', 'Meta', 'Shift', 'OS'].includes(e.key)) setHint(SHORTCUT_HINT);
      return;
    }
    setHint(null);
    setRecordingRole(null);
    void store({ ...props.value, [role]: text });
  };

  const field = (role: Role, label: string) => (
    <div className="setting-row" data-testid={`screenshot-shortcut-${role}`}>
      <span className="setting-text">{label}</span>
      <div className="inline-form">
        <button
          className={recording === role ? 'shortcut-field recording' : 'shortcut-field'}
          data-testid={`screenshot-shortcut-${role}-field`}
          onClick={() => setRecordingRole(role)}
          onKeyDown={(e) => recording === role && onKey(role, e)}
          onBlur={() => recording === role && setRecordingRole(null)}
        >
          {recording === role ? '请按下快捷键…' : displayShortcut(props.value[role])}
        </button>
        <button onClick={() => void store({ ...props.value, [role]: '' })}>停用</button>
      </div>
    </div>
  );

  return (
    <>
      {field('capture', '截图快捷键')}
      {field('paste', '贴图快捷键')}
      {hint && (
        <p className="muted" data-testid="screenshot-shortcut-hint">
          {hint}
        </p>
      )}
      {error && (
        <p className="error-text" data-testid="screenshot-shortcut-error">
          <ErrorText text={error} />
        </p>
      )}
      <div className="inline-form">
        <button onClick={() => void store({ capture: 'F1', paste: 'F3' })}>恢复默认</button>
        <button
          data-testid="screenshot-start"
          onClick={() => screenshotStart().catch((e) => reportError('截图失败', e))}
        >
          立即截图
        </button>
        <button
          data-testid="screenshot-paste"
          onClick={() => screenshotPaste().catch((e) => reportError('贴图失败', e))}
        >
          贴出剪贴板图片
        </button>
      </div>
    </>
  );
}
