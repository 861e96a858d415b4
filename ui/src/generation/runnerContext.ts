// The runner of the open canvas's prompt cards; absent where cards are only shown.
import { createContext } from 'react';
import type { PromptRunner } from './runner';

export const RunnerContext = createContext<PromptRunner | null>(null);
