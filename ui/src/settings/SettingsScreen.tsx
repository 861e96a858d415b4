// Every field of the settings record. Each change sends the whole record (see settingsState).
import { useEffect, useRef, useState } from 'react';
import { reportError } from '../common/notices';
import { useStore } from '../common/store';
import { developmentBuild } from '../ipc/client';
import type { AppSettings } from '../ipc/types';
import { errorText } from '../ipc/transport';
import { setTheme } from './themeState';
import { UpdateCard } from '../update/UpdateViews';
import { updateFlow } from '../update/instance';
import { DataFolderSection } from './DataFolderSection';
import { LibraryRootCard } from './LibraryRootCard';
import { optionalText } from './record';
import { PROVIDER_ENTRIES, ProviderSections } from './ProviderSections';
import { ScreenshotShortcutsCard } from './ScreenshotShortcuts';
import { SettingsIndex, type IndexEntry } from './SettingsIndex';
import { loadSettings, saveField, settingsStore } from './settingsState';
import './settings.css';

type BoolKey = { [K in keyof AppSettings]: AppSettings[K] extends boolean ? K : never }[keyof AppSettings];

function save<K extends keyof AppSettings>(key: K, value: AppSettings[K]) {
  saveField(key, value).catch((e) => reportError('保存设置失败', e));
}

function Toggle(props: { k: BoolKey; label: string; hint?: string; s: AppSettings }) {
  return (
    <label className="setting-row" data-testid={`setting-${props.k}`}>
      <span className="setting-text">
        <span>{props.label}</span>
        {props.hint && <small className="muted">{props.hint}</small>}
      </span>
      <input type="checkbox" checked={props.s[props.k]} onChange={(e) => save(props.k, e.target.checked)} />
    </label>
  );
}

/** A text field saved when it loses focus (or on Enter), not on every key. */
function TextSetting(props: {
  label: string;
  hint?: string;
  value: string;
  onSave: (v: string) => void;
  multiline?: boolean;
  secret?: boolean;
  testId?: string;
  children?: React.ReactNode;
}) {
  const [draft, setDraft] = useState(props.value);
  // A new stored value (saved here or elsewhere) replaces the draft.
  const [stored, setStored] = useState(props.value);
  if (stored !== props.value) {
    setStored(props.value);
    setDraft(props.value);
  }
  const commit = () => {
    if (draft !== props.value) props.onSave(draft);
  };
  return (
    <div className="setting-row column" data-testid={props.testId}>
      <span className="setting-text">
        <span>{props.label}</span>
        {props.hint && <small className="muted">{props.hint}</small>}
      </span>
      <div className="inline-form">
        {props.multiline ? (
          <textarea rows={4} value={draft} onChange={(e) => setDraft(e.target.value)} onBlur={commit} />
        ) : (
          <input
            type={props.secret ? 'password' : 'text'}
            autoComplete="off"
            value={draft}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={commit}
            onKeyDown={(e) => e.key === 'Enter' && commit()}
          />
        )}
        {props.children}
      </div>
    </div>
  );
}

/** The page's sections in order, as the side index names them. */
const ENTRIES: IndexEntry[] = [
  { id: 'settings-update', label: '版本与更新' },
  ...PROVIDER_ENTRIES,
  { id: 'settings-appearance', label: '外观' },
  { id: 'settings-library', label: '素材库' },
  { id: 'settings-data-folder', label: '资料目录' },
  { id: 'settings-understanding', label: '图像理解' },
  { id: 'settings-canvas', label: '画布与生成' },
  { id: 'settings-agent', label: 'Agent' },
  { id: 'settings-screenshot', label: '截图' },
];

/** The sections shown before the stored settings are read. */
const BEFORE_SETTINGS = ENTRIES.slice(0, 1 + PROVIDER_ENTRIES.length);

import { guideRequested } from '../onboarding/guideModel';
import { ErrorText } from '../common/ErrorText';
export function SettingsScreen() {
  const s = useStore(settingsStore);
  const scroller = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    loadSettings().then(
      () => setError(null),
      (e) => setError(errorText(e)),
    );
  }, []);

  return (
    <div className="settings" data-testid="settings-screen" ref={scroller}>
      <div className="settings-layout">
        <SettingsIndex entries={s ? ENTRIES : BEFORE_SETTINGS} scroller={scroller} />
        <div className="settings-inner">
          <h2>设置</h2>
          {error && (
            <div className="error-box" data-testid="settings-error">
              读取设置失败：
              <ErrorText text={error} />
              <button
                onClick={() =>
                  loadSettings().then(
                    () => setError(null),
                    (e) => setError(errorText(e)),
                  )
                }
              >
                重试
              </button>
            </div>
          )}
          <div id="settings-update" className="settings-anchor">
            <UpdateCard flow={updateFlow} />
          </div>
          <ProviderSections />
          {s && (
            <>
              <section className="card settings-anchor" id="settings-appearance">
                <h3>外观</h3>
                <div className="setting-row">
                  <span className="setting-text">主题</span>
                  <div className="segmented" data-testid="setting-theme">
                    <button className={s.theme === 'light' ? 'active' : ''} onClick={() => setTheme('light')}>
                      浅色
                    </button>
                    <button className={s.theme === 'dark' ? 'active' : ''} onClick={() => setTheme('dark')}>
                      深色
                    </button>
                  </div>
                </div>
                <div className="setting-row">
                  <span className="setting-text">新手引导：跟着三步做一张示例画布</span>
                  <button data-testid="open-onboarding" onClick={() => guideRequested.set((n) => n + 1)}>
                    打开新手引导
                  </button>
                </div>
              </section>

              <section className="card settings-anchor" id="settings-library">
                <h3>素材库</h3>
                <LibraryRootCard stored={s.library_root} />
                <Toggle k="hide_project_assets" label="素材库中隐藏属于项目的素材" s={s} />
              </section>

              <section className="card settings-anchor" id="settings-data-folder">
                <h3>资料目录</h3>
                <DataFolderSection />
              </section>

              <section className="card settings-anchor" id="settings-understanding">
                <h3>图像理解</h3>
                <Toggle k="auto_analyze_on_ingest" label="导入时自动分析图片" s={s} />
                <TextSetting
                  label="自动分析提示词"
                  value={s.auto_analyze_prompt}
                  onSave={(v) => save('auto_analyze_prompt', v)}
                  multiline
                  testId="setting-auto_analyze_prompt"
                />
                <Toggle k="cloud_auto_understand" label="使用云端自动理解图片" s={s} />
                <Toggle k="qiv_image_classification_enabled" label="启用 QIV 图片分类" s={s} />
                <TextSetting
                  label="QIV API 密钥"
                  hint="留空表示未设置"
                  value={s.qiv_api_key ?? ''}
                  onSave={(v) => save('qiv_api_key', optionalText(v))}
                  secret
                  testId="setting-qiv_api_key"
                />
              </section>

              <section className="card settings-anchor" id="settings-canvas">
                <h3>画布与生成</h3>
                <Toggle k="board_shift_pick" label="按住 Shift 在画布上拾取素材" s={s} />
                <Toggle k="canvas_show_asset_names" label="画布上显示素材名称" s={s} />
                <Toggle k="generation_completion_popup" label="生成完成时弹出提示" s={s} />
                <Toggle k="generation_completion_sound" label="生成完成时播放提示音" s={s} />
                <TextSetting
                  label="即梦模型版本"
                  value={s.dreamina_model_version}
                  onSave={(v) => save('dreamina_model_version', v)}
                  testId="setting-dreamina_model_version"
                />
              </section>

              <section className="card settings-anchor" id="settings-agent">
                <h3>Agent</h3>
                <Toggle k="agent_mode_enabled" label="启用 Agent 模式" s={s} />
                {/* These modes open only in a development build. */}
                {developmentBuild() && (
                  <>
                    <Toggle k="agent_a_mode_enabled" label="Agent A" s={s} />
                    <Toggle k="agent_b_mode_enabled" label="Agent B" s={s} />
                    <Toggle k="agent_z_mode_enabled" label="Agent Z" s={s} />
                    <Toggle k="agent_g_mode_enabled" label="Agent G" s={s} />
                    <Toggle k="agent_ds_mode_enabled" label="Agent DS" s={s} />
                  </>
                )}
              </section>

              <section className="card settings-anchor" id="settings-screenshot">
                <h3>截图</h3>
                <ScreenshotShortcutsCard value={s.screenshot_shortcuts} />
              </section>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
