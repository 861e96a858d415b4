// The accounts and generation providers of the settings screen, in the order users need them.
import { AccountSection } from '../account/AccountSection';
import { CodexSection } from './CodexSection';
import { ComfySection } from './ComfySection';
import { DreaminaSection } from './DreaminaSection';
import { OpenAiSection } from './OpenAiSection';

export function ProviderSections() {
  return (
    <div className="provider-sections" data-testid="provider-sections">
      <h3 className="settings-group">账号与生成服务</h3>
      <AccountSection />
      <CodexSection />
      <DreaminaSection />
      <ComfySection />
      <OpenAiSection />
    </div>
  );
}
