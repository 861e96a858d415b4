// 新手引导: makes the sample project, releases the onboarding pack, has the user pick its folder
// and imports it into the project; the imported canvas then opens with the count.
import { useEffect, useState } from 'react';
import { Modal } from '../common/Modal';
import { notify } from '../common/notices';
import { listen } from '../ipc/client';
import { createOnboardingProject, importFolder, openDialog, releasePresetPack } from '../ipc/commands';
import type { ProjectImportResult } from '../ipc/extra';
import { errorText } from '../ipc/transport';
import './onboarding.css';
import {
  guideActive,
  isPackFolder,
  markSeen,
  newOnboardingId,
  PACK_FOLDER,
  packPath,
  PROJECT_NAME,
} from './guideModel';
import { ErrorText } from '../common/ErrorText';

type Step = 'welcome' | 'project' | 'pack' | 'importing';

export function OnboardingGuide(props: { onClose: () => void; onOpenCanvas: (projectId: string) => void }) {
  const [step, setStep] = useState<Step>('welcome');
  const [projectId, setProjectId] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    guideActive.set(true);
    markSeen();
    return () => guideActive.set(false);
  }, []);

  const run = async (label: string, fn: () => Promise<void>) => {
    setBusy(label);
    setError(null);
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const makeProject = () =>
    run('正在创建示例项目…', async () => {
      const made = (await createOnboardingProject({ projectId: newOnboardingId() })) as ProjectImportResult;
      setProjectId(made.project.id);
      setStep('project');
    });

  const importPack = () =>
    run('正在释放示例素材包…', async () => {
      if (!projectId) return;
      const released = await releasePresetPack();
      const picked = await openDialog({
        title: `选择「${PACK_FOLDER}」文件夹`,
        directory: true,
        defaultPath: packPath(released),
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      if (!isPackFolder(path)) throw new Error(`请选择「${PACK_FOLDER}」文件夹`);
      setStep('importing');
      setBusy('正在导入示例画板…');
      // The canvas opens when the back end says the pack landed in this project.
      // The canvas opens when the back end says the pack landed in this project; a pack imported
      // into it before lands nothing new, and its canvas opens all the same.
      let landed: string | null = null;
      const stop = await listen<{ projectId?: string } | null>('project-canvas://imported', (p) => {
        if (p.payload?.projectId === projectId) landed = p.payload.projectId;
      });
      try {
        const count = await importFolder(path, projectId);
        notify(`已导入 ${count} 个示例素材`);
      } catch (e) {
        setStep('pack');
        throw e;
      } finally {
        stop();
      }
      props.onOpenCanvas(landed ?? projectId);
      props.onClose();
    });

  return (
    <Modal
      title="新手引导"
      onClose={busy ? undefined : props.onClose}
      testId="onboarding-guide"
      actions={
        <>
          <button disabled={busy !== null} onClick={props.onClose}>
            {step === 'welcome' ? '跳过' : '关闭'}
          </button>
          {step === 'welcome' && (
            <button className="primary" disabled={busy !== null} onClick={() => void makeProject()}>
              开始
            </button>
          )}
          {(step === 'project' || step === 'pack') && (
            <button className="primary" disabled={busy !== null} onClick={() => void importPack()}>
              导入示例画板
            </button>
          )}
        </>
      }
    >
      {step === 'welcome' && (
        <p>欢迎使用 Quorvelle。跟着三步做一张示例画布：新建项目、导入示例素材包、打开画布看看每张卡片是怎么来的。</p>
      )}
      {step !== 'welcome' && (
        <ol className="onboarding-steps">
          <li className="done">已创建项目「{PROJECT_NAME}」</li>
          <li className={step === 'importing' ? 'done' : ''}>
            释放示例素材包，在弹出的窗口里选择「{PACK_FOLDER}」文件夹
          </li>
          <li>导入完成后自动打开示例画布</li>
        </ol>
      )}
      {busy && (
        <div className="muted" data-testid="onboarding-busy">
          <span className="spinner" /> {busy}
        </div>
      )}
      {error && (
        <div className="error-box" role="alert" data-testid="onboarding-error">
          <ErrorText text={error} />
        </div>
      )}
    </Modal>
  );
}
