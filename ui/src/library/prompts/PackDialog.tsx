// The prompt pack of the selected pictures, in the order they were picked: the joined main
// prompts (or the back end's placeholder) and the pictures' files as references.
import { useEffect, useState } from 'react';
import { Modal } from '../../common/Modal';
import { notify, reportError } from '../../common/notices';
import { convertFileSrc } from '../../ipc/client';
import { assemblePack } from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import type { Asset, PromptPack } from '../../ipc/types';
import { sendPackToCanvas } from '../../common/packHandoff';
import './prompts.css';
import { ErrorText } from '../../common/ErrorText';

function refSrc(path: string): string | null {
  try {
    return convertFileSrc(path);
  } catch {
    return null;
  }
}

export function PackDialog(props: {
  assetIds: string[];
  /** The selected pictures, in picking order: they become the prompt card's references. */
  assets: Asset[];
  projects: { id: string; name: string }[];
  /** Opens the project's canvas, where the pack becomes a prompt card. */
  onOpenProject: (projectId: string) => void;
  onClose: () => void;
}) {
  const [project, setProject] = useState('');
  const [pack, setPack] = useState<{ value: PromptPack | null; error: string | null } | null>(null);
  useEffect(() => {
    let live = true;
    assemblePack({ assetIds: props.assetIds }).then(
      (value) => live && setPack({ value, error: null }),
      (e) => live && setPack({ value: null, error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [props.assetIds]);

  const copy = () => {
    if (!pack?.value) return;
    navigator.clipboard.writeText(pack.value.prompt).then(
      () => notify('已复制提示词'),
      (e) => reportError('复制失败', e),
    );
  };

  const generate = () => {
    if (!pack?.value || !project) return;
    // Only pictures with a stored file are references, as in the pack.
    const references = props.assets
      .filter((a) => a.store_path)
      .map((a) => ({ id: a.id, name: a.name, width: a.width, height: a.height }));
    sendPackToCanvas({ projectId: project, prompt: pack.value.prompt, references });
    props.onOpenProject(project);
  };

  return (
    <Modal
      title="提示词包"
      testId="prompt-pack"
      onClose={props.onClose}
      actions={
        <>
          <button onClick={props.onClose}>关闭</button>
          <button disabled={!pack?.value} onClick={copy}>
            复制
          </button>
          <button className="primary" disabled={!pack?.value || !project} onClick={generate}>
            用于生成
          </button>
        </>
      }
    >
      <div className="selection-prompts">
        {!pack && <span className="muted">正在组装…</span>}
        {pack?.error && (
          <p className="error-text">
            组装提示词包失败：
            <ErrorText text={pack.error} />
          </p>
        )}
        {pack?.value && (
          <>
            <div className="pack-prompt" data-testid="pack-prompt">
              {pack.value.prompt}
            </div>
            <h4>参考图（{pack.value.references.length}）</h4>
            <div className="pack-refs" data-testid="pack-refs">
              {pack.value.references.map((path, i) => {
                const src = refSrc(path);
                return src ? <img key={i} src={src} alt="" title={path} /> : null;
              })}
            </div>
            {/* The library has no canvas open: the project to generate in is asked for. */}
            <label className="field">
              <span>在哪个项目中生成</span>
              <select value={project} aria-label="生成项目" onChange={(e) => setProject(e.target.value)}>
                <option value="">{props.projects.length ? '选择项目…' : '还没有项目，请先在“项目”中新建'}</option>
                {props.projects.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.name}
                  </option>
                ))}
              </select>
            </label>
          </>
        )}
      </div>
    </Modal>
  );
}
