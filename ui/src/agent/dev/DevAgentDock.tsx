// The development builds' agent modes beside the canvas: the Virid OD chat, Agent A/B (the
// worker rewrites the prompt, then a picture is generated from its answer) and Agent Z/G (a
// terminal agent, whose output comes back into the composer). A release build shows nothing.
import { useEffect, useState } from 'react';
import { notify } from '../../common/notices';
import { ulid, uuid } from '../../common/ids';
import { obj, str } from '../../common/payload';
import { useStore } from '../../common/store';
import { developmentBuild, listen } from '../../ipc/client';
import {
  agentDsChat,
  agentZHealth,
  agentZSend,
  codexCreateImage,
  codexHealth,
  localAgentCompilePrompt,
  localAgentHealth,
} from '../../ipc/commands';
import { errorText } from '../../ipc/transport';
import { loadSettings, settingsStore } from '../../settings/settingsState';
import { ProfilePicker } from '../../visual_profile/ProfilePicker';
import { DEV_MODE_TEXT, devOffers, GATE_TEXTS, isComposerOutput, probe, type DevMode, type DevProbes } from './offers';

const EMPTY_MESSAGE = '消息须为 1–12000 个字符';

async function probeAll(): Promise<DevProbes> {
  const [viridOd, localAgent, agentZ, codex] = await Promise.all([
    // An empty message is refused right after the gate: that refusal means the chat is open, and
    // nothing was sent anywhere.
    agentDsChat({ text: '', images: [] }).then(
      (): true => true,
      (e: unknown): true | null => (errorText(e) === EMPTY_MESSAGE ? true : null),
    ),
    probe(localAgentHealth, GATE_TEXTS.localAgent, (ok) => ok === true),
    probe(agentZHealth, GATE_TEXTS.agentZ, (h) => h.ok === true),
    codexHealth().then(
      (h) => h.ok,
      () => false,
    ),
  ]);
  return { viridOd, localAgent, agentZ, codex };
}

export function DevAgentDock(props: { projectId: string; thread: () => Promise<string> }) {
  const [probes, setProbes] = useState<DevProbes | null>(null);
  const settings = useStore(settingsStore);
  const [open, setOpen] = useState(false);
  const [mode, setMode] = useState<DevMode | null>(null);
  const [text, setText] = useState('');
  const [profile, setProfile] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [said, setSaid] = useState<{ text: string; error: boolean } | null>(null);

  // A release build answers none of these: no calls, no dock.
  const dev = developmentBuild();

  useEffect(() => {
    if (!dev) return;
    let live = true;
    void probeAll().then((p) => live && setProbes(p));
    if (!settingsStore.get()) loadSettings().catch(() => {});
    return () => {
      live = false;
    };
  }, [dev]);
  const offers = probes ? devOffers(probes, settings) : [];
  const chosen = mode && offers.includes(mode) ? mode : (offers[0] ?? null);

  useEffect(() => {
    if (!probes || probes.agentZ === null) return;
    const off = listen('agent-z://output', (m) => {
      if (!isComposerOutput(m.payload)) return;
      const add = m.payload.text;
      setText((t) => (t === '' ? add : `${t}\n${add}`));
      notify('Agent Z 输出已追加到创作板');
    });
    return () => void off.then((f) => f()).catch(() => {});
  }, [probes]);

  if (offers.length === 0) return null;

  const send = async () => {
    if (!chosen) return;
    setBusy(true);
    setSaid(null);
    try {
      switch (chosen) {
        case 'virid-od': {
          const r = obj(await agentDsChat({ text, images: [], visualProfileId: profile }));
          setSaid({
            text:
              r?.autoDelivered === true
                ? `已送达：${str(r.sessionTitle) ?? str(r.sessionId) ?? '本机 Agent 会话'}`
                : `已排队，等待本机 Agent：${str(r?.notice) ?? ''}`,
            error: false,
          });
          break;
        }
        case 'agent-a':
        case 'agent-b': {
          const input: Record<string, unknown> = { originalPrompt: text, references: [], output: { kind: '图片' } };
          if (chosen === 'agent-b') input.expandedPrompt = text;
          const prompt = str(obj(await localAgentCompilePrompt({ input }))?.prompt);
          if (!prompt) throw new Error('Agent 没有返回可用 prompt');
          setSaid({ text: `按 Agent 改写的提示词生成：${prompt}`, error: false });
          await codexCreateImage({
            prompt,
            promptRaw: text,
            referenceImages: [],
            projectId: props.projectId,
            threadId: await props.thread(),
            jobId: uuid(),
            turnKey: ulid(),
            visualProfileId: profile,
          });
          break;
        }
        case 'agent-z':
        case 'agent-g':
          await agentZSend({ text, images: [], engine: chosen === 'agent-g' ? 'g' : 'z', visualProfileId: profile });
          setSaid({ text: `已交给 ${DEV_MODE_TEXT[chosen]} 终端`, error: false });
          break;
      }
    } catch (e) {
      setSaid({ text: errorText(e), error: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <>
      <button className={open ? 'tab active' : 'tab'} onClick={() => setOpen((o) => !o)} data-testid="dev-agent-toggle">
        开发 Agent
      </button>
      {open && (
        <div className="card dev-agent-dock" data-testid="dev-agent-dock">
          <div className="dev-agent-modes" role="tablist">
            {offers.map((m) => (
              <button
                key={m}
                role="tab"
                className={m === chosen ? 'tab active' : 'tab'}
                aria-selected={m === chosen}
                data-testid={`dev-agent-mode-${m}`}
                onClick={() => setMode(m)}
              >
                {DEV_MODE_TEXT[m]}
              </button>
            ))}
          </div>
          <textarea
            aria-label="创作板"
            data-testid="dev-agent-composer"
            value={text}
            placeholder="写给 Agent 的话"
            onChange={(e) => setText(e.target.value)}
          />
          <div className="dev-agent-row">
            <ProfilePicker value={profile} onChange={setProfile} testId="dev-agent-profile" />
            <button disabled={busy || text.trim() === ''} onClick={() => void send()} data-testid="dev-agent-send">
              发送
            </button>
          </div>
          {said && (
            <div
              className={said.error ? 'dev-agent-said error' : 'dev-agent-said muted small'}
              data-testid="dev-agent-said"
            >
              {said.text}
            </div>
          )}
        </div>
      )}
    </>
  );
}
