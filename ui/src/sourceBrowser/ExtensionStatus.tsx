// Whether the browser extension talks to the collect server, and where its files lie.
import { useEffect, useState } from 'react';
import { reportError } from '../common/notices';
import { listen } from '../ipc/client';
import { extensionFolderPath, extensionStatus, revealPathInExplorer } from '../ipc/commands';

export const CONNECTED_EVENT = 'collect://extension-connected';
export const DISCONNECTED_EVENT = 'collect://extension-disconnected';

export function ExtensionStatus() {
  const [connected, setConnected] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    const offs = [
      listen(CONNECTED_EVENT, () => setConnected(true)),
      listen(DISCONNECTED_EVENT, () => setConnected(false)),
    ];
    // Asked after listening, so that a change in between is not lost behind an older answer.
    void Promise.all(offs).then(() =>
      extensionStatus().then(
        (c) => live && setConnected((now) => (now === null ? c : now)),
        () => live && setConnected(false),
      ),
    );
    return () => {
      live = false;
      for (const off of offs)
        void off.then(
          (u) => u(),
          () => {},
        );
    };
  }, []);
  const install = () =>
    extensionFolderPath()
      .then((path) => revealPathInExplorer(path))
      .catch((e) => reportError('打开扩展文件夹失败', e));
  return (
    <div className="extension-status" data-testid="extension-status">
      <span className={`extension-dot${connected ? ' on' : ''}`} aria-hidden="true" />
      <span data-testid="extension-state">
        浏览器扩展：{connected === null ? '检查中…' : connected ? '已连接' : '未连接'}
      </span>
      <button data-testid="extension-install" onClick={() => void install()}>
        安装扩展
      </button>
    </div>
  );
}
