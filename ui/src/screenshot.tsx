// Entry of screenshot.html: always the screenshot view.
import { createRoot } from 'react-dom/client';
import { applyStoredPageTheme } from './common/pageTheme';
import ScreenshotView from './screenshot/ScreenshotView';
import './styles.css';

applyStoredPageTheme();

const params = new URLSearchParams(location.search);
createRoot(document.getElementById('root')!).render(<ScreenshotView mode={params.get('screenshot')} />);
