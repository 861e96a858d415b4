// 运行模板: what the run dialog asks for (the template's inputs and parameters), and the template
// as it is then inserted, with the user's values in place of what it carries.
import { list, obj, str } from '../common/payload';
import type { TemplateDoc } from './templateModel';

export interface TemplateField {
  id: string;
  label: string;
  kind: 'text' | 'image' | 'ratio' | 'suffix';
}

export interface TemplatePicture {
  dataUrl: string;
  /** The picked file's name; none for a picture the template carries. */
  fileName: string | null;
}

export interface TemplateFill {
  texts: Record<string, string>;
  images: Record<string, TemplatePicture[]>;
  params: Record<string, string>;
}

/** The inputs the plan's edges read, then the parameters; labels are outside text. */
export function templateFields(doc: TemplateDoc): TemplateField[] {
  const read = new Set(list(obj(doc.plan)?.edges).map((e) => str(obj(e)?.from)));
  const fields: TemplateField[] = [];
  for (const i of list(doc.inputs).map(obj)) {
    const id = str(i?.id);
    if (!id || !read.has(id)) continue;
    fields.push({ id, label: str(i?.label) ?? id, kind: i?.type === 'image' ? 'image' : 'text' });
  }
  for (const p of list(doc.parameters).map(obj)) {
    const id = str(p?.id);
    if (id && (p?.field === 'ratio' || p?.field === 'suffix'))
      fields.push({ id, label: str(p.label) ?? id, kind: p.field });
  }
  return fields;
}

/** What the dialog starts with: the template's own content and default values. */
export function defaultFill(doc: TemplateDoc): TemplateFill {
  const fill: TemplateFill = { texts: {}, images: {}, params: {} };
  for (const i of list(doc.inputs).map(obj)) {
    const id = str(i?.id);
    if (!id) continue;
    const content = obj(i?.content);
    if (i?.type === 'image')
      fill.images[id] = list(content?.images)
        .map((x) => str(obj(x)?.dataUrl))
        .filter((d): d is string => !!d)
        .map((dataUrl) => ({ dataUrl, fileName: null }));
    else fill.texts[id] = str(content?.text) ?? '';
  }
  for (const p of list(doc.parameters).map(obj)) {
    const id = str(p?.id);
    if (id) fill.params[id] = str(p?.defaultValue) ?? '';
  }
  return fill;
}

/**
 * The template with the filled values as its inputs' content and its parameters' defaults, or the
 * reason it can't run yet (an input the plan reads left empty).
 */
export function filledTemplate(doc: TemplateDoc, fill: TemplateFill): { doc: TemplateDoc } | { error: string } {
  for (const f of templateFields(doc)) {
    if (f.kind === 'image' && (fill.images[f.id] ?? []).length === 0) return { error: `请为「${f.label}」选择图片` };
    if (f.kind === 'text' && !(fill.texts[f.id] ?? '').trim()) return { error: `请填写「${f.label}」` };
  }
  const inputs = list(doc.inputs).map((raw) => {
    const i = obj(raw);
    const id = str(i?.id);
    if (!i || !id) return raw;
    const content = obj(i.content) ?? {};
    if (i.type === 'image') {
      const images = (fill.images[id] ?? []).map((p) => ({ dataUrl: p.dataUrl }));
      return { ...i, content: { ...content, images } };
    }
    return { ...i, content: { ...content, text: fill.texts[id] ?? '' } };
  });
  const parameters = list(doc.parameters).map((raw) => {
    const p = obj(raw);
    const id = str(p?.id);
    return p && id && id in fill.params ? { ...p, defaultValue: fill.params[id] } : raw;
  });
  return { doc: { ...doc, inputs, parameters } };
}

/** A suffix goes after the prompt, a space between them when both have text. */
export function withSuffix(prompt: string, suffix: string): string {
  if (!suffix.trim()) return prompt;
  if (!prompt.trim()) return suffix;
  return /\s$/.test(prompt) ? prompt + suffix : `${prompt} ${suffix}`;
}
