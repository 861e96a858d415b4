import { describe, expect, it } from 'vitest';
import { generationJobIds, nameUuid, newRequestId, scopeUuid, sessionNodeIdOf, uuidHex } from './ids';

// The back end's request id rule: 13 digits, "-", a hyphenated UUID, 50 bytes in all.
const REQUEST_ID = /^[0-9]{13}-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

describe('agent card ids', () => {
  it('makes request ids the back end accepts, early times padded to 13 digits', () => {
    const id = newRequestId(1_765_000_000_123);
    expect(id).toMatch(REQUEST_ID);
    expect(id).toHaveLength(50);
    expect(newRequestId(42, () => '0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a10')).toBe(
      '0000000000042-0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a10',
    );
  });

  it.each([
    // A UUID in any form goes as it came.
    ['0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a10', '0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a10'],
    ['0B8F1E9E-7C1D-4D7E-9A55-2F0C3F1F2A10', '0B8F1E9E-7C1D-4D7E-9A55-2F0C3F1F2A10'],
    ['0b8f1e9e7c1d4d7e9a552f0c3f1f2a10', '0b8f1e9e7c1d4d7e9a552f0c3f1f2a10'],
    // A ULID as its 128 bits: the ten time characters are the first 48 bits.
    ['01ARZ3NDEKTSV4RRFFQ69G5FAV', '01563e3a-b5d3-d676-4c61-efb99302bd5b'],
    ['00000000000000000000000000', '00000000-0000-0000-0000-000000000000'],
    ['7ZZZZZZZZZZZZZZZZZZZZZZZZZ', 'ffffffff-ffff-ffff-ffff-ffffffffffff'],
    ['01arz3ndektsv4rrffq69g5fav', '01563e3a-b5d3-d676-4c61-efb99302bd5b'],
  ])('sends %s in the session scope as %s', async (id, sent) => {
    expect(await scopeUuid(id)).toBe(sent);
  });

  it.each([
    'onboarding-01ARZ3NDEKTSV4RRFFQ69G5FAV',
    // One character too many, a letter outside Crockford's alphabet, a first digit past 7.
    '01ARZ3NDEKTSV4RRFFQ69G5FAVX',
    '01ARZ3NDEKTSV4RRFFQ69G5FAU',
    '81ARZ3NDEKTSV4RRFFQ69G5FAV',
    '0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a1',
    'wf-card-1',
    '',
  ])('sends %j as a stable name-based UUID', async (id) => {
    const sent = await scopeUuid(id);
    expect(sent).toMatch(UUID);
    expect(sent[14]).toBe('5');
    expect(await scopeUuid(id)).toBe(sent);
    expect(uuidHex(sent)).not.toBeNull();
  });

  it('hashes names as version 5 UUIDs do', async () => {
    // The published example: "python.org" in the DNS namespace.
    expect(await nameUuid('python.org', '6ba7b810-9dad-11d1-80b4-00c04fd430c8')).toBe(
      '886313e1-3b8a-5372-9b90-0c9aee199e5d',
    );
  });

  it('derives one job per generation request of a run, whatever the form of its id', async () => {
    const run = '1765000000123-0b8f1e9e-7c1d-4d7e-9a55-2f0c3f1f2a10';
    const a = await generationJobIds(run, 'AABBCCDD-0000-4000-8000-000000000001');
    expect(await generationJobIds(run, '{aabbccdd-0000-4000-8000-000000000001}')).toEqual(a);
    expect(a.turnKey).toBe('aabbccdd-0000-4000-8000-000000000001');
    expect(a.jobId).toMatch(UUID);
    const other = await generationJobIds(run, 'aabbccdd-0000-4000-8000-000000000002');
    const otherRun = await generationJobIds(run.replace('123', '124'), 'aabbccdd-0000-4000-8000-000000000001');
    expect(new Set([a.jobId, other.jobId, otherRun.jobId]).size).toBe(3);
    expect(sessionNodeIdOf(a.jobId, a.turnKey)).toBe(`gen-prompt:${a.jobId}:${a.turnKey}:0`);
  });
});
