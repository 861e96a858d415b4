// Entry of index.html: theme first, then the main view or, with ?screenshot, the screenshot view
// (loaded on demand). The main view is in this first script: one fetch fewer before the window
// shows more than its background.
import { createRoot } from 'react-dom/client';
import { lazy, Suspense } from 'react';
import App from './app/App';
import { applyStoredPageTheme } from './common/pageTheme';
import './styles.css';

applyStoredPageTheme();

const params = new URLSearchParams(location.search);
const ScreenshotView = lazy(() => import('./screenshot/ScreenshotView'));

createRoot(document.getElementById('root')!).render(
  <Suspense fallback={null}>
    {params.has('screenshot') ? <ScreenshotView mode={params.get('screenshot')} /> : <App />}
  </Suspense>,
);
