import type { AnalysisRecord, CaptionSection } from '../ipc/types';

/** The sections of a caption analysis; an unreadable payload gives none rather than failing. */
export function captionSections(a: AnalysisRecord): CaptionSection[] {
  try {
    const payload = JSON.parse(a.payload) as { sections?: unknown } | null;
    const sections: unknown[] = Array.isArray(payload?.sections) ? payload.sections : [];
    return sections
      .map((s) =>
        Array.isArray(s)
          ? { title: String(s[0] ?? ''), body: String(s[1] ?? '') }
          : { title: String((s as CaptionSection)?.title ?? ''), body: String((s as CaptionSection)?.body ?? '') },
      )
      .filter((s) => s.title || s.body);
  } catch {
    return [];
  }
}

export const ANALYSIS_KINDS: Record<string, string> = {
  caption: '图像描述',
  annotation: '标注',
  replication_source: '复刻来源',
};
