// The custom title bar: drag to move, double-click to maximise, and the three window buttons.
import type { MouseEvent } from 'react';
import type { Theme } from '../ipc/types';
import { windowCommand } from '../ipc/commands';
import { reportError } from '../common/notices';
import { JobsButton } from '../jobs/JobsButton';

export type Screen = 'library' | 'projects' | 'files' | 'classification' | 'settings';

function run(cmd: Parameters<typeof windowCommand>[0]) {
  windowCommand(cmd).catch((e) => reportError('窗口操作失败', e));
}

export function TitleBar(props: {
  screen: Screen;
  onScreen: (s: Screen) => void;
  theme: Theme;
  onToggleTheme: () => void;
  /** The job panel needs the back end. */
  jobs?: boolean;
  /** Whether 素材发现 is open; absent without the back end. */
  sourceOpen?: boolean;
  onToggleSource?: () => void;
}) {
  const onMouseDown = (e: MouseEvent) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button, input, a')) return;
    if (e.detail === 2) run('toggle_maximize');
    else run('start_dragging');
  };
  return (
    <header className="titlebar" data-testid="titlebar" onMouseDown={onMouseDown}>
      <div className="titlebar-brand">Quorvelle</div>
      <nav className="titlebar-nav">
        <button
          className={props.screen === 'library' ? 'tab active' : 'tab'}
          data-testid="tab-library"
          onClick={() => props.onScreen('library')}
        >
          素材库
        </button>
        <button
          className={props.screen === 'projects' ? 'tab active' : 'tab'}
          data-testid="tab-projects"
          onClick={() => props.onScreen('projects')}
        >
          项目
        </button>
        <button
          className={props.screen === 'files' ? 'tab active' : 'tab'}
          data-testid="tab-files"
          onClick={() => props.onScreen('files')}
        >
          本机文件
        </button>
        <button
          className={props.screen === 'classification' ? 'tab active' : 'tab'}
          data-testid="tab-classification"
          onClick={() => props.onScreen('classification')}
        >
          分类
        </button>
        <button
          className={props.screen === 'settings' ? 'tab active' : 'tab'}
          onClick={() => props.onScreen('settings')}
        >
          设置
        </button>
      </nav>
      <div className="titlebar-spacer" />
      {props.sourceOpen !== undefined && (
        <button
          className={props.sourceOpen ? 'tab active' : 'tab'}
          data-testid="source-toggle"
          aria-pressed={props.sourceOpen}
          onClick={props.onToggleSource}
        >
          素材发现
        </button>
      )}
      {props.jobs && <JobsButton />}
      <button
        className="icon-button"
        data-testid="theme-toggle"
        title={props.theme === 'dark' ? '切换到浅色' : '切换到深色'}
        onClick={props.onToggleTheme}
      >
        {props.theme === 'dark' ? '☀' : '☾'}
      </button>
      <div className="window-buttons">
        <button className="win-button" aria-label="最小化" onClick={() => run('minimize')}>
          &#x2013;
        </button>
        <button className="win-button" aria-label="最大化" onClick={() => run('toggle_maximize')}>
          &#x25A1;
        </button>
        <button className="win-button close" aria-label="关闭" onClick={() => run('close')}>
          &#x2715;
        </button>
      </div>
    </header>
  );
}
