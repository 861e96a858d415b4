// The accounts and generation providers of the settings screen, in the order users need them.
import { AccountSection } from '../account/AccountSection';
import { CodexSection } from './CodexSection';
import { ComfySection } from './ComfySection';
import { DreaminaSection } from './DreaminaSection';
import { OpenAiSection } from './OpenAiSection';

/** The providers' sections in page order, each under its place for the side index. */
const PROVIDERS = [
  { id: 'settings-account', label: '账号', Section: AccountSection },
  { id: 'settings-codex', label: 'Codex', Section: CodexSection },
  { id: 'settings-dreamina', label: '即梦', Section: DreaminaSection },
  { id: 'settings-comfy', label: 'ComfyUI', Section: ComfySection },
  { id: 'settings-openai', label: 'OpenAI', Section: OpenAiSection },
];

/** The providers' places on the page, for the side index. */
export const PROVIDER_ENTRIES = PROVIDERS.map(({ id, label }) => ({ id, label }));

export function ProviderSections() {
  return (
    <div className="provider-sections" data-testid="provider-sections">
      <h3 className="settings-group">账号与生成服务</h3>
      {PROVIDERS.map(({ id, Section }) => (
        <div key={id} id={id} className="settings-anchor">
          <Section />
        </div>
      ))}
    </div>
  );
}
