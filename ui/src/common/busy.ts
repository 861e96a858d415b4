// What the rest of the program is doing, for the guards of the update install.
import { Store } from './store';

export interface BusyFlags {
  migration: boolean;
  tasks: boolean;
  organising: boolean;
}

export const busy = new Store<BusyFlags>({ migration: false, tasks: false, organising: false });
