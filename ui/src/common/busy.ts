// What the rest of the program is doing, for the guards of the update install.
import type { BusyFlags } from '../update/updateFlow';
import { Store } from './store';

export const busy = new Store<BusyFlags>({ migration: false, tasks: false, organising: false });
