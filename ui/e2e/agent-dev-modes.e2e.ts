// The development-only agent modes beside the canvas, in Chromium against the development test
// host (qv-test-host-dev beside QV_TEST_HOST): offered by their switches and checks, the Virid OD
// chat queued while no agent session runs. The release host's canvas offers none of them (see
// agent-card.e2e.ts).
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { AppSettings, ProjectImportResult } from '../src/ipc/types';
import { invoke, shoot, useSession } from './harness';

const DEV_HOST = `${process.env.QV_TEST_HOST ?? ''}-dev`;
const FAKES = resolve(__dirname, '../../tests/fakes');
const PROJECT = '开发模式画板';
const release = process.env.QV_TEST_HOST;

const session = useSession({
  peers: () => {
    if (!existsSync(DEV_HOST)) throw new Error(`no development host beside QV_TEST_HOST: ${DEV_HOST}`);
    // The session's host is the development flavour; the variable is put back once it runs.
    process.env.QV_TEST_HOST = DEV_HOST;
    return {
      env: {
        QUORVELLE_AGENT_Z_CLI: resolve(FAKES, 'claude/claude'),
        QUORVELLE_CODEX_BINARY: resolve(FAKES, 'codex/codex'),
        // No agent-session service listens here.
        QUORVELLE_VANTREL_WEB_URL: 'http://127.0.0.1:9',
      },
    };
  },
  seed: async (host) => {
    process.env.QV_TEST_HOST = release;
    const s = await invoke<AppSettings>(host, 'get_settings');
    await invoke(host, 'update_settings', {
      settings: { ...s, agent_a_mode_enabled: true, agent_z_mode_enabled: true, agent_g_mode_enabled: true },
    });
    await invoke<ProjectImportResult>(host, 'create_blank_project', { name: PROJECT });
  },
  ready: async (page) => {
    await page.getByTestId('tab-projects').click();
    await page.getByTestId('project-row').filter({ hasText: PROJECT }).getByRole('button', { name: '打开' }).click();
    await page.getByTestId('canvas-screen').waitFor();
  },
});

describe('development agent modes', () => {
  it('offers the modes whose switch is on and whose check answers, and queues a Virid OD message', async () => {
    const { page } = session;
    await page.getByTestId('dev-agent-toggle').click();
    const dock = page.getByTestId('dev-agent-dock');
    // No agent worker folder and no usable Codex CLI here: Agent A and Agent G stay hidden
    // although their switches are on.
    const health = await invoke<{ ok: boolean }>(session.host, 'codex_health');
    expect(health.ok).toBe(false);
    await expect.poll(() => dock.getByRole('tab').allInnerTexts()).toEqual(['Virid OD 对话', 'Agent Z']);
    await dock.getByTestId('dev-agent-composer').fill('帮我想三个海报标题');
    await dock.getByTestId('dev-agent-send').click();
    await expect.poll(() => dock.getByTestId('dev-agent-said').innerText()).toMatch(/^已排队，等待本机 Agent：/);
    await shoot(page, 'agent-dev-modes');
  });
});
