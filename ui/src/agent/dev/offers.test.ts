import { describe, expect, it } from 'vitest';
import { devOffers, GATE_TEXTS, isComposerOutput, probe, type DevProbes } from './offers';

const ON = {
  agent_a_mode_enabled: true,
  agent_b_mode_enabled: true,
  agent_z_mode_enabled: true,
  agent_g_mode_enabled: true,
};
const OFF = {
  agent_a_mode_enabled: false,
  agent_b_mode_enabled: false,
  agent_z_mode_enabled: false,
  agent_g_mode_enabled: false,
};
const release: DevProbes = { viridOd: null, localAgent: null, agentZ: null, codex: true };
const dev: DevProbes = { viridOd: true, localAgent: true, agentZ: true, codex: true };

describe('development agent modes', () => {
  it.each([
    ['a release build, every switch on', release, ON, []],
    ['a development build, every switch on', dev, ON, ['virid-od', 'agent-a', 'agent-b', 'agent-z', 'agent-g']],
    ['a development build, switches off', dev, OFF, ['virid-od']],
    ['no worker', { ...dev, localAgent: false }, ON, ['virid-od', 'agent-z', 'agent-g']],
    ['no Claude Code CLI', { ...dev, agentZ: false }, ON, ['virid-od', 'agent-a', 'agent-b']],
    ['no Codex CLI', { ...dev, codex: false }, ON, ['virid-od', 'agent-a', 'agent-b', 'agent-z']],
    ['settings not read yet', dev, null, ['virid-od']],
  ])('%s', (_, probes, settings, offered) => {
    expect(devOffers(probes, settings)).toEqual(offered);
  });

  it('tells a closed gate from a failing check', async () => {
    const fail = (text: string) => () => Promise.reject(new Error(text));
    expect(await probe(fail(GATE_TEXTS.agentZ), GATE_TEXTS.agentZ, () => true)).toBeNull();
    expect(await probe(fail('未找到可用的 Claude Code CLI（claude）'), GATE_TEXTS.agentZ, () => true)).toBe(false);
    expect(
      await probe(
        () => Promise.resolve({ ok: true }),
        GATE_TEXTS.agentZ,
        (h) => h.ok,
      ),
    ).toBe(true);
  });

  it.each([
    [{ text: '新的提示词', kind: null, phase: 'done' }, true],
    [{ text: '新的提示词' }, true],
    [{ text: '排队中', kind: 'ds_status' }, false],
    [{ text: '回复', kind: 'ds_reply' }, false],
    [{ text: '' }, false],
    [null, false],
  ])('appends %j to the composer: %s', (payload, appended) => {
    expect(isComposerOutput(payload)).toBe(appended);
  });
});
