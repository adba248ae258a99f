import { describe, expect, it } from 'vitest';
import type { TranscriptionRecord } from '../../src/host/answers';
import { loadSpeakerNames, matchesQuery, speakerKey, speakersOf } from '../../src/views/recordings/records';

describe('matchesQuery', () => {
  const record = { id: 'r', title: 'Weekly Planning', transcriptText: '本机：预算先行\n\nthe hiring plan' } as TranscriptionRecord;
  it.each([
    ['', true],
    ['   ', true],
    ['weekly', true],
    ['PLANNING hiring', true],
    ['预算', true],
    ['weekly budget', false],
    ['plann', true],
  ])('%j -> %s', (query, matches) => {
    expect(matchesQuery(record, query)).toBe(matches);
  });

  it('reads records without a title or transcript', () => {
    expect(matchesQuery({ id: 'r' } as TranscriptionRecord, 'x')).toBe(false);
  });
});

describe('speakers', () => {
  it.each([
    [{ rawSpeaker: 'A', speakerId: 'spk-1', speakerName: 'Ana' }, 'A'],
    [{ rawSpeaker: 0, speakerId: 'spk-1', speakerName: 'Ana' }, 'spk-1'],
    [{ speakerName: '本机' }, '本机'],
    [{ rawSpeaker: 3 }, undefined],
  ])('the key of %j is %s', (segment, key) => {
    expect(speakerKey(segment)).toBe(key);
  });

  it('lists each speaker once, in order of first appearance, with the ids of its segments', () => {
    const segments = [
      { id: 'a', speakerId: 'spk-2', speakerName: 'spk-2' },
      { id: 'b', speakerId: 'spk-1', speakerName: 'Bo' },
      { speakerId: 'spk-2' },
      { id: 'c', speakerId: 'spk-2' },
      { id: 'd' },
    ];
    expect(speakersOf(segments)).toEqual([
      { key: 'spk-2', storedName: 'spk-2', segmentIds: ['a', 'c'] },
      { key: 'spk-1', storedName: 'Bo', segmentIds: ['b'] },
    ]);
  });

  it.each([
    [null, {}],
    ['not json', {}],
    ['[1]', {}],
    ['{"spk-1":"Ana","spk-2":7}', { 'spk-1': 'Ana' }],
  ])('stored names %j read as %j', (stored, names) => {
    expect(loadSpeakerNames('r', { getItem: () => stored })).toEqual(names);
  });
});
