// The choices of a prompt card: engine, picture or video, and what that engine offers for it.
// Only the combinations the engine accepts are listed; a change that leaves one behind is pulled
// back inside (`normalise`).
import { useEffect, useState, type ReactNode } from 'react';
import { Modal } from '../common/Modal';
import { engineLimits } from './engineLimits';
import {
  ENGINES,
  engineOf,
  normalise,
  offer,
  VIDEO_KIND_TEXT,
  withEngine,
  type Draft,
  type InstalledVideoModel,
  type Media,
  type VideoKind,
} from './requestBuilder';
import { ProfilePicker } from '../visual_profile/ProfilePicker';
import './generation.css';
import { dreaminaVideoModels } from '../ipc/commands';

function Choice<T extends string | number>(props: {
  label: string;
  value: T;
  options: readonly T[];
  text?: (v: T) => string;
  onChange: (v: T) => void;
  testId?: string;
}) {
  return (
    <label className="field gen-field">
      <span>{props.label}</span>
      <select
        value={String(props.value)}
        data-testid={props.testId}
        onChange={(e) => {
          const hit = props.options.find((o) => String(o) === e.target.value);
          if (hit !== undefined) props.onChange(hit);
        }}
      >
        {props.options.map((o) => (
          <option key={String(o)} value={String(o)}>
            {props.text ? props.text(o) : String(o)}
          </option>
        ))}
      </select>
    </label>
  );
}

/** The models the installed Dreamina CLI lists for a mode; null until known (or when it cannot say). */
function useInstalledModels(kind: VideoKind | null): InstalledVideoModel[] | null {
  const [got, setGot] = useState<{ kind: VideoKind; models: InstalledVideoModel[] } | null>(null);
  useEffect(() => {
    if (!kind) return;
    let live = true;
    dreaminaVideoModels({ kind }).then(
      (models) => live && setGot({ kind, models }),
      () => live && setGot(null),
    );
    return () => {
      live = false;
    };
  }, [kind]);
  return got && got.kind === kind && got.models.length > 0 ? got.models : null;
}

const MEDIA_TEXT: Record<Media, string> = { image: '图片', video: '视频' };
const ratioText = (r: string) => (r === '' ? '自动' : r === 'auto' ? '跟随首帧' : r);

export function EngineSelect(props: { draft: Draft; onChange: (d: Draft) => void }) {
  return (
    <select
      className="gen-engine nodrag"
      aria-label="生成引擎"
      data-testid="gen-engine"
      value={props.draft.engine}
      onChange={(e) => props.onChange(withEngine(props.draft, e.target.value))}
    >
      {ENGINES.map((e) => (
        <option key={e.id} value={e.id}>
          {e.label}
        </option>
      ))}
    </select>
  );
}

/** Every option of a draft, in a dialog. */
export function OptionsDialog(props: {
  draft: Draft;
  onChange: (d: Draft) => void;
  onClose: () => void;
  /** The reference list with its own controls (the dialog of a canvas card lists its links). */
  references?: ReactNode;
}) {
  const d = props.draft;
  const e = engineOf(d.engine);
  const installed = useInstalledModels(e.kind === 'jimeng' && d.media === 'video' ? d.video.kind : null);
  const o = offer(d, installed);
  const set = (patch: Partial<Draft>) => props.onChange(normalise({ ...d, ...patch }, installed));
  const setVideo = (patch: Partial<Draft['video']>) => set({ video: { ...d.video, ...patch } });
  const video = d.media === 'video' && (e.kind === 'jimeng' || e.kind === 'seedance');
  return (
    <Modal
      title="生成选项"
      onClose={props.onClose}
      testId="gen-options"
      actions={
        <button className="primary" onClick={props.onClose}>
          完成
        </button>
      }
    >
      <div className="gen-options">
        <label className="field gen-field">
          <span>引擎</span>
          <EngineSelect draft={d} onChange={props.onChange} />
        </label>
        {o.media.length > 1 && (
          <Choice
            label="生成"
            value={d.media}
            options={o.media}
            text={(m) => MEDIA_TEXT[m]}
            onChange={(media) => set({ media })}
            testId="gen-media"
          />
        )}
        {video && (
          <>
            <Choice
              label="视频模式"
              value={d.video.kind}
              options={o.videoKinds}
              text={(k: VideoKind) => VIDEO_KIND_TEXT[k]}
              onChange={(kind) => setVideo({ kind })}
              testId="gen-video-kind"
            />
            {o.videoModels.length > 1 && (
              <Choice
                label="模型"
                value={d.video.model}
                options={o.videoModels}
                onChange={(model) => setVideo({ model })}
                testId="gen-video-model"
              />
            )}
            <Choice
              label="时长"
              value={d.video.duration}
              options={o.durations}
              text={(s) => `${s} 秒`}
              onChange={(duration) => setVideo({ duration })}
              testId="gen-video-duration"
            />
            <Choice
              label="分辨率"
              value={d.video.resolution}
              options={o.resolutions}
              onChange={(resolution) => setVideo({ resolution })}
              testId="gen-video-resolution"
            />
          </>
        )}
        {o.ratios.length > 0 && (
          <Choice
            label="比例"
            value={d.ratio}
            options={['', ...o.ratios]}
            text={ratioText}
            onChange={(ratio) => set({ ratio })}
            testId="gen-ratio"
          />
        )}
        {d.media === 'image' && (
          <label className="field gen-field">
            <span>视觉设定</span>
            <ProfilePicker
              value={d.visualProfileId ?? null}
              onChange={(visualProfileId) => set({ visualProfileId })}
              testId="gen-visual-profile"
            />
          </label>
        )}
        {o.counts.length > 1 && (
          <Choice
            label="张数"
            value={d.count}
            options={o.counts}
            onChange={(count) => set({ count })}
            testId="gen-count"
          />
        )}
        {o.transparent && (
          <label className="check">
            <input type="checkbox" checked={d.transparent} onChange={(ev) => set({ transparent: ev.target.checked })} />
            透明背景
          </label>
        )}
        {e.kind === 'openai' && (
          <>
            <Choice
              label="尺寸"
              value={d.openai.size}
              options={engineLimits().openai.sizes}
              onChange={(size) => set({ openai: { ...d.openai, size } })}
            />
            <Choice
              label="质量"
              value={d.openai.quality}
              options={engineLimits().openai.qualities}
              onChange={(quality) => set({ openai: { ...d.openai, quality } })}
            />
          </>
        )}
        {e.kind === 'comfy' && (
          <>
            <label className="field gen-field">
              <span>ComfyUI 地址</span>
              <input
                value={d.comfy.endpoint}
                onChange={(ev) => set({ comfy: { ...d.comfy, endpoint: ev.target.value } })}
                data-testid="gen-comfy-endpoint"
              />
            </label>
            <Choice
              label="时长"
              value={d.comfy.seconds}
              options={o.durations}
              text={(s) => `${s} 秒`}
              onChange={(seconds) => set({ comfy: { ...d.comfy, seconds } })}
            />
            <Choice
              label="比例"
              value={d.comfy.ratio}
              options={engineLimits().comfy.ratios}
              text={ratioText}
              onChange={(ratio) => set({ comfy: { ...d.comfy, ratio } })}
            />
            <Choice
              label="画面大小"
              value={d.comfy.resolution}
              options={engineLimits().comfy.resolutions}
              text={(r) => `${r} 百万像素`}
              onChange={(resolution) => set({ comfy: { ...d.comfy, resolution } })}
            />
            <p className="muted small">第一张参考图是首帧，第二张（可选）是尾帧。</p>
          </>
        )}
        {props.references}
      </div>
    </Modal>
  );
}
