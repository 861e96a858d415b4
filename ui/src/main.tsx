// Entry of index.html: theme first, then the main view (loaded on demand) or, with
// ?screenshot, the screenshot view.
import { createRoot } from 'react-dom/client';
import { lazy, Suspense } from 'react';
import { applyStoredPageTheme } from './common/pageTheme';
import './styles.css';

applyStoredPageTheme();

const params = new URLSearchParams(location.search);
const App = lazy(() => import('./app/App'));
const ScreenshotView = lazy(() => import('./screenshot/ScreenshotView'));

createRoot(document.getElementById('root')!).render(
  <Suspense fallback={null}>
    {params.has('screenshot') ? <ScreenshotView mode={params.get('screenshot')} /> : <App />}
  </Suspense>,
);
