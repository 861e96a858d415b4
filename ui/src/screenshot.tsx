// Entry of screenshot.html: always the screenshot view.
import { createRoot } from 'react-dom/client';
import { applyTheme, storedTheme } from './common/theme';
import { setAppTheme } from './ipc/commands';
import ScreenshotView from './screenshot/ScreenshotView';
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
createRoot(document.getElementById('root')!).render(<ScreenshotView mode={params.get('screenshot')} />);
