// The main application view: title bar, the two screens, the update dialog and the notices.
import { useEffect, useState } from 'react';
import { agentRuns } from '../agent/instance';
import { Notices } from '../common/notices';
import { openScreen } from '../common/pageSession';
import { useStore } from '../common/store';
import { hasTransport } from '../ipc/client';
import type { CanvasLocation } from '../ipc/types';
import { ClassificationScreen } from '../classification/ClassificationScreen';
import { FileBrowser } from '../files/FileBrowser';
import { LibraryScreen } from '../library/LibraryScreen';
import { ProjectsArea } from '../projects/ProjectsArea';
import { SettingsScreen } from '../settings/SettingsScreen';
import { loadSettings } from '../settings/settingsState';
import { DescribeProgress } from '../understanding/DescribeProgress';
import { updateFlow } from '../update/instance';
import { UpdateDialog } from '../update/UpdateViews';
import { TitleBar, type Screen } from './TitleBar';
import { adoptSavedTheme, setTheme, themeStore } from '../settings/themeState';
import './app.css';

const SCREENS: Screen[] = ['library', 'projects', 'files', 'classification', 'settings'];

/** The screen that was open before a reload, else the library. */
function screenAtStart(): Screen {
  const kept = openScreen.get();
  return SCREENS.find((s) => s === kept) ?? 'library';
}

import { OnboardingGuide } from '../onboarding/OnboardingGuide';
import { useGuide } from '../onboarding/useGuide';
import { SourceBrowserPanel } from '../sourceBrowser/SourceBrowserPanel';
import { useSourceDragEvents } from '../sourceBrowser/useSourceDrop';

export default function App() {
  const [screen, setScreenState] = useState<Screen>(screenAtStart);
  const setScreen = (s: Screen) => {
    openScreen.set(s);
    setScreenState(s);
  };
  const [showCard, setShowCard] = useState<CanvasLocation | null>(null);
  const theme = useStore(themeStore);
  const connected = hasTransport();
  const guide = useGuide(connected);
  const [sourceOpen, setSourceOpen] = useState(false);
  useSourceDragEvents(connected);

  useEffect(() => {
    if (!connected) return;
    loadSettings().then(
      (settings) => adoptSavedTheme(settings.theme),
      () => {},
    );
    // Once after the page is ready; a failure of this check stays quiet.
    void updateFlow.check(true);
    // The stored agent runs once per window; the live ones are then polled until they finish.
    void agentRuns.load();
    agentRuns.start();
    return () => agentRuns.stop();
  }, [connected]);

  return (
    <div className="app">
      <TitleBar
        screen={screen}
        onScreen={(s) => {
          setShowCard(null);
          setScreen(s);
        }}
        theme={theme}
        onToggleTheme={() => setTheme(theme === 'dark' ? 'light' : 'dark')}
        jobs={connected}
        sourceOpen={connected ? sourceOpen : undefined}
        onToggleSource={() => setSourceOpen((o) => !o)}
      />
      <main className="app-main">
        {!connected ? (
          <div className="empty" data-testid="no-backend">
            <h3>未连接到 Quorvelle 后端</h3>
            <p>请从 Quorvelle 程序中打开此页面。</p>
          </div>
        ) : screen === 'library' ? (
          <LibraryScreen
            onShowCard={(at) => {
              setShowCard(at);
              setScreen('projects');
            }}
          />
        ) : screen === 'projects' ? (
          <ProjectsArea showCard={showCard} />
        ) : screen === 'files' ? (
          <FileBrowser />
        ) : screen === 'classification' ? (
          <ClassificationScreen />
        ) : (
          <SettingsScreen />
        )}
        {connected && sourceOpen && <SourceBrowserPanel onClose={() => setSourceOpen(false)} />}
      </main>
      {connected && <DescribeProgress />}
      {guide.open && (
        <OnboardingGuide
          onClose={guide.close}
          onOpenCanvas={(projectId) => {
            setShowCard({ projectId, nodeId: '', threadId: null });
            setScreen('projects');
          }}
        />
      )}
      <UpdateDialog flow={updateFlow} />
      <Notices />
    </div>
  );
}
