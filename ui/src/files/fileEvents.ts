// Events of the file screens that the generated ipc layer does not name yet.
import { listen } from '../ipc/client';
import type { EventHandler } from '../ipc/transport';

export interface MigrateProgress {
  stage: string;
  done: number;
  total: number;
}

export const onMigrateProgress = (h: EventHandler<MigrateProgress>) => listen('library://migrate-progress', h);
export const onExternalFilesChanged = (h: EventHandler<unknown>) => listen('external-files://changed', h);
export const onFolderClassificationChanged = (h: EventHandler<unknown>) => listen('folder-classification://changed', h);
export const onClassificationProgress = <T>(h: EventHandler<T>) => listen<T>('local-classification://progress', h);
