// The page's one update flow, wired to the updater and process plug-ins.
import { busy } from '../common/busy';
import { onDownloadProgress, processRestart, updaterCheck, updaterDownload, updaterInstall } from '../ipc/commands';
import { UpdateFlow } from './updateFlow';

export const updateFlow = new UpdateFlow({
  check: updaterCheck,
  download: updaterDownload,
  install: updaterInstall,
  restart: processRestart,
  onDownloadProgress: (fn) => onDownloadProgress((m) => fn(m.payload)),
  busy: busy.get,
  // No canvas view exists in this page yet, so there is nothing to save.
  saveCanvas: async () => {},
});
