// A choice among the confirmed visual profiles, for a generation or an agent start.
import { useEffect, useState } from 'react';
import { visualProfileList } from '../ipc/commands';
import type { VisualProfileSummary } from '../ipc/types';
import { errorText } from '../ipc/transport';

/** Confirmed profiles only: a draft or an archived one cannot be used to generate. */
export const confirmedProfiles = (list: VisualProfileSummary[]) => list.filter((p) => p.status === 'confirmed');

export function ProfilePicker(props: {
  value: string | null;
  onChange: (profileId: string | null) => void;
  disabled?: boolean;
  testId?: string;
}) {
  const [profiles, setProfiles] = useState<VisualProfileSummary[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    visualProfileList({}).then(
      (list) => live && setProfiles(confirmedProfiles(list)),
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  // A chosen profile archived since stays shown until another is chosen.
  const known = profiles?.some((p) => p.id === props.value) ?? true;
  return (
    <select
      aria-label="视觉设定"
      data-testid={props.testId ?? 'profile-picker'}
      value={props.value ?? ''}
      disabled={props.disabled}
      title={error ?? undefined}
      onChange={(e) => props.onChange(e.target.value === '' ? null : e.target.value)}
    >
      <option value="">不使用视觉设定</option>
      {!known && props.value && <option value={props.value}>（已不可用的视觉设定）</option>}
      {(profiles ?? []).map((p) => (
        <option key={p.id} value={p.id}>
          {p.name} · 第 {p.version} 版
        </option>
      ))}
    </select>
  );
}
