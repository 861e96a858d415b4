// The OpenAI-compatible images endpoint takes its key only from the program's environment, so
// this section explains where it comes from; no key is ever typed into or held by the page.
import { ProviderCard } from './ProviderCard';

export function OpenAiSection() {
  return (
    <ProviderCard title="OpenAI 兼容接口" testId="openai-section" pill={{ tone: 'checking', label: '由环境变量配置' }}>
      <dl className="provider-facts">
        <dt>API 密钥</dt>
        <dd>
          <code>OPENAI_API_KEY</code>：启动 Quorvelle 前在环境变量中设置；密钥不会保存在设置里，也不会显示在页面上。
        </dd>
        <dt>接口地址</dt>
        <dd>
          <code>OPENAI_BASE_URL</code>：可选，指向兼容 OpenAI 图像接口的服务；未设置时使用 OpenAI 官方接口。
        </dd>
      </dl>
    </ProviderCard>
  );
}
