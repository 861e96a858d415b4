// The accounts and generation providers of the settings screen, in the order users need them.
import { AccountSection } from '../account/AccountSection';
import { CodexSection } from './CodexSection';
import { ComfySection } from './ComfySection';
import { DreaminaSection } from './DreaminaSection';
import { OpenAiSection } from './OpenAiSection';

/** The providers' places on the page, for the side index. */
export const PROVIDER_ENTRIES = [
  { id: 'settings-account', label: '账号' },
  { id: 'settings-codex', label: 'Codex' },
  { id: 'settings-dreamina', label: '即梦' },
  { id: 'settings-comfy', label: 'ComfyUI' },
  { id: 'settings-openai', label: 'OpenAI' },
];

export function ProviderSections() {
  return (
    <div className="provider-sections" data-testid="provider-sections">
      <h3 className="settings-group">账号与生成服务</h3>
      <div id="settings-account" className="settings-anchor">
        <AccountSection />
      </div>
      <div id="settings-codex" className="settings-anchor">
        <CodexSection />
      </div>
      <div id="settings-dreamina" className="settings-anchor">
        <DreaminaSection />
      </div>
      <div id="settings-comfy" className="settings-anchor">
        <ComfySection />
      </div>
      <div id="settings-openai" className="settings-anchor">
        <OpenAiSection />
      </div>
    </div>
  );
}
