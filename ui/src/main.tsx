// Entry of index.html: theme first, then the main view (loaded on demand) or, with
// ?screenshot, the screenshot view.
import { createRoot } from 'react-dom/client';
import { lazy, Suspense } from 'react';
import { applyTheme, storedTheme } from './common/theme';
import { setAppTheme } from './ipc/commands';
import './styles.css';

applyTheme(
  storedTheme(localStorage),
  {
    root: document.documentElement,
    storage: localStorage,
    setAppTheme,
  },
  false,
);

const params = new URLSearchParams(location.search);
const App = lazy(() => import('./app/App'));
const ScreenshotView = lazy(() => import('./screenshot/ScreenshotView'));

createRoot(document.getElementById('root')!).render(
  <Suspense fallback={null}>
    {params.has('screenshot') ? <ScreenshotView mode={params.get('screenshot')} /> : <App />}
  </Suspense>,
);
