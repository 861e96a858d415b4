import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { setEngineLimits } from './generation/engineLimits';
import reply from './generation/engineLimits.fixture.json';

// Each test starts from an empty page.
afterEach(() => cleanup());

// The generation engines' limits as the back end replies them (a test there keeps this copy true).
setEngineLimits(reply);
