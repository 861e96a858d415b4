// The one place that turns the back end's failure texts into sentences a person understands. The
// back end answers with its own texts (an area prefix such as "cloud: " or "media: ", library
// messages in English, field names); screens show the sentence and keep the text behind 详情.

export interface PlainError {
  /** What the screen shows. */
  sentence: string;
  /** The back end's text, for 详情; null when the sentence is that text. */
  raw: string | null;
}

const GENERIC = '操作没有完成，请稍后重试。';

/** Field names in the back end's texts, as a person calls them. */
const FIELDS: Record<string, string> = {
  prompt: '提示词',
  'agent prompt': '提示词',
  name: '名称',
  'project name': '项目名称',
  'project title': '项目标题',
  'group name': '分组名称',
  'thread title': '对话标题',
  title: '标题',
};
const field = (key: string) => FIELDS[key.trim()] ?? '必填内容';

type Rule = [RegExp, (m: RegExpMatchArray) => string];

// Matched against the back end's whole text, area prefix included; first match wins.
const RULES: Rule[] = [
  [/^(?:project canvas: )?(.+?) must not be empty$/, (m) => `${field(m[1])}不能为空，请先填写。`],
  [/^(?:[a-z ]+: )?(\w[\w ]*?) 需为 1–(\d+) 字$/, (m) => `${field(m[1])}需为 1–${m[2]} 个字。`],
  [/^(?:codex: |即梦: )?已取消$/, () => '已取消。'],
  [/^cloud: .*HTTP 5\d\d/, () => '云端服务暂时出错，请稍后重试。'],
  [/^cloud: .*HTTP 40[13]/, () => '云端拒绝了这次请求，请重新登录后重试。'],
  [/^cloud: .*HTTP 429/, () => '云端请求太频繁，请稍等片刻再试。'],
  [
    /^media: |Not a JPEG file|not a known file format|VipsForeignLoad|Vips\w+:/,
    () => '无法读取这个文件：它可能已损坏，或不是受支持的图片、视频格式。',
  ],
  [/^io: .*(No such file|not found|os error 2\b)/i, () => '找不到文件：它可能已被移动或删除。'],
  [/^io: .*(Permission denied|os error 13\b)/i, () => '没有权限读写这个文件或文件夹。'],
  [/^io: .*(No space left|os error 28\b)/i, () => '磁盘空间不足。'],
];

// An area's own failure in words nobody can read; tried after a Chinese sentence behind the
// area's prefix, which already says more than these can.
const AREA_RULES: Rule[] = [
  [/^cloud: /, () => '连接云端服务失败，请检查网络后重试。'],
  [/^db: /, () => '读写资料库失败，请稍后重试。'],
  [/^migration: /, () => '资料库升级失败，请从备份恢复或联系支持。'],
  [/^io: /, () => '读写文件失败。'],
  [/^not found: /, () => '要找的内容已不存在，可能已被删除。'],
];

// What marks a text as the back end's own rather than a sentence for people: an area prefix,
// an identifier or library message in English, or no Chinese at all.
const AREA_PREFIX = /^(?:codex|即梦|cloud|media|io|db|migration|not found|project canvas): /;
const TECHNICAL = /\b[a-z]+_[a-z_]+\b|\b\w+\.\w+\(|::|\bat \w+ \(|\b(?:error|failed|invalid|missing|must)\b/i;
const CJK = /[\u3400-\u9fff]/;

function isPlain(text: string): boolean {
  return CJK.test(text) && !AREA_PREFIX.test(text) && !TECHNICAL.test(text);
}

function firstRule(rules: Rule[], text: string): string | null {
  for (const [re, say] of rules) {
    const m = text.match(re);
    if (m) return say(m);
  }
  return null;
}

function plainTail(text: string): string | null {
  const known = firstRule(RULES, text);
  if (known !== null) return known;
  if (isPlain(text)) return text;
  // A Chinese sentence behind an area prefix ("codex: 登录已过期") is already for people.
  const rest = text.replace(AREA_PREFIX, '');
  if (rest !== text && isPlain(rest)) return rest;
  return firstRule(AREA_RULES, text);
}

/**
 * The sentence for a failure text, and that text for 详情 where they differ. The text may be the
 * back end's alone or a screen's words around it ("保存失败：<back end's text>"): the screen's
 * words before the first "：" stay, what follows is put plainly.
 */
export function plainError(text: string): PlainError {
  const trimmed = text.trim();
  if (trimmed === '') return { sentence: GENERIC, raw: null };
  const at = trimmed.indexOf('：');
  const head = at > 0 ? trimmed.slice(0, at) : '';
  const own = head !== '' && isPlain(head);
  const tail = own ? trimmed.slice(at + 1).trim() : trimmed;
  const said = tail === '' ? null : plainTail(tail);
  // With the screen's own words in front, an unreadable rest is left to 详情.
  const sentence = own ? (said === null ? `${head}。` : `${head}：${said}`) : (said ?? GENERIC);
  return { sentence, raw: sentence === trimmed ? null : trimmed };
}

// Steps a cloud run reports by their event names.
const STEPS: Record<string, string> = { 'result.ready': '结果已生成' };

/** A run's current step for showing: its sentence, or null for an event name nobody can read. */
export function plainStep(step: string): string | null {
  if (STEPS[step]) return STEPS[step];
  return /^[a-z_]+(\.[a-z_]+)+$/.test(step) ? null : step;
}
