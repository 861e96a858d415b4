// The local ComfyUI environment card: what runs where, and linking an existing ComfyUI,
// installing the program's own, starting one, or cancelling; asked again once a second while an
// installation or a start runs.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { openDialog } from '../ipc/commands';
import { errorText } from '../ipc/transport';
import { linkedComfyEndpoint } from '../common/comfyAddress';
import {
  comfyActions,
  ComfyEnvController,
  DEFAULT_COMFY_ENDPOINT,
  downloadPercent,
  formatBytes,
  isBusy,
  phaseView,
} from './comfyEnv';
import { ProgressLine, ProviderCard } from './ProviderCard';

async function pickFolder(title: string): Promise<string | null> {
  const dir = await openDialog({ title, directory: true });
  return typeof dir === 'string' ? dir : null;
}

export function ComfySection() {
  const [endpoint, setEndpoint] = useState(() => linkedComfyEndpoint() ?? DEFAULT_COMFY_ENDPOINT);
  const [installDir, setInstallDir] = useState<string | null>(null);
  const [pickError, setPickError] = useState<string | null>(null);
  const [controller] = useState(() => new ComfyEnvController(endpoint));
  const state = useSyncExternalStore(controller.subscribe, () => controller.snapshot);

  // Each call, polls included, sends what the field holds now.
  useEffect(() => controller.setEndpoint(endpoint), [controller, endpoint]);

  useEffect(() => {
    void controller.run('status');
    return () => controller.stop();
  }, [controller]);

  const { status, error, pending } = state;
  const actions = comfyActions(status);
  const busy = isBusy(status);
  const phase = status
    ? phaseView(status.phase)
    : error
      ? { label: '无法检测', tone: 'bad' as const }
      : { label: '检测中…', tone: 'checking' as const };
  const percent = status ? downloadPercent(status) : null;
  const calling = pending !== null && pending !== 'status';

  const pickThen = async (title: string, then: (dir: string) => void) => {
    setPickError(null);
    try {
      const dir = await pickFolder(title);
      if (dir) then(dir);
    } catch (e) {
      setPickError(errorText(e));
    }
  };

  return (
    <ProviderCard title="ComfyUI 本机环境" testId="comfy-section" pill={phase}>
      <p className="provider-reason" data-testid="comfy-message">
        {status?.message ?? (error ? '未能取得本机 ComfyUI 的状态' : '正在检测本机 ComfyUI…')}
      </p>
      {busy && status && (
        <ProgressLine
          line={
            percent === null
              ? status.message
              : `${formatBytes(status.completedBytes)} / ${formatBytes(status.totalBytes)}`
          }
          percent={percent}
          testId="comfy-progress"
        />
      )}
      {status && (
        <dl className="provider-facts">
          <dt>服务地址</dt>
          <dd data-testid="comfy-endpoint">{status.endpoint}</dd>
          <dt>安装位置</dt>
          <dd>{status.directory}</dd>
          {!status.installed && status.downloadBytes > 0 && (
            <>
              <dt>需下载</dt>
              <dd>
                {formatBytes(status.downloadBytes)}（需可用空间 {formatBytes(status.requiredBytes)}）
              </dd>
            </>
          )}
        </dl>
      )}
      {status && status.existing.length > 0 && (
        <ul className="comfy-existing" data-testid="comfy-existing">
          {status.existing.map((it) => (
            <li key={it.path}>
              <span>{it.name}</span>
              <small className="muted">
                {it.path} · {it.endpoint} · 模型 {it.modelsFound}/5{it.canStart ? '' : ' · 无法直接启动'}
              </small>
            </li>
          ))}
        </ul>
      )}
      {(error || pickError) && (
        <p className="error-text" data-testid="comfy-error">
          {error ?? pickError}
        </p>
      )}
      <div className="setting-row column">
        <span className="setting-text">检测时优先尝试的地址</span>
        <div className="inline-form">
          <input
            data-testid="comfy-endpoint-input"
            value={endpoint}
            disabled={busy}
            onChange={(e) => setEndpoint(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && void controller.run('detect')}
          />
          <button
            data-testid="comfy-detect"
            disabled={!actions.detect || calling}
            onClick={() => void controller.run('detect')}
          >
            {pending === 'detect' ? '检测中…' : '重新检测'}
          </button>
        </div>
      </div>
      <div className="card-actions">
        {actions.cancel && (
          <button
            data-testid="comfy-cancel"
            disabled={pending === 'cancel'}
            onClick={() => void controller.run('cancel')}
          >
            取消
          </button>
        )}
        {actions.install && (
          <button
            className="primary"
            data-testid="comfy-install"
            disabled={calling}
            onClick={() => void controller.run('install', { directory: installDir })}
          >
            {actions.install === 'install' ? '一键下载并安装' : '启动本机 ComfyUI'}
          </button>
        )}
        {actions.startExisting && (
          <button
            className="primary"
            data-testid="comfy-start-existing"
            disabled={calling}
            onClick={() => void controller.run('start_existing')}
          >
            启动已有环境
          </button>
        )}
        {actions.detect && (
          <>
            <button
              data-testid="comfy-select-existing"
              disabled={calling}
              onClick={() =>
                void pickThen(
                  '选择已有 ComfyUI',
                  (dir) => void controller.run('select_existing', { existingDirectory: dir }),
                )
              }
            >
              选择已有 ComfyUI…
            </button>
            {status && !status.installed && (
              <button
                data-testid="comfy-pick-install-dir"
                disabled={calling}
                onClick={() =>
                  void pickThen('选择安装位置', (dir) => {
                    setInstallDir(dir);
                    void controller.run('detect', { directory: dir });
                  })
                }
              >
                选择安装位置…
              </button>
            )}
          </>
        )}
      </div>
    </ProviderCard>
  );
}
