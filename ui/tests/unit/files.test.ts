import { describe, expect, it } from 'vitest';
import type { FileRecord, IndexerStatus } from '../../src/bridge';
import {
  askPrompt,
  barPercent,
  countFiles,
  filterFiles,
  formatSize,
  isBusy,
  sectionsText,
  statusBadge,
  stepStates,
} from '../../src/logic/files';

const status = (idle: boolean, queue_depth: number, active_file: string | null): IndexerStatus => ({
  idle,
  queue_depth,
  active_file,
  indexed_count: 0,
  error_count: 0,
});

describe('upload progress steps', () => {
  it.each([
    ['hidden', false, false, status(true, 0, null), ['pending', 'pending', 'pending', 'pending'], 0],
    ['adding wins over busy', true, true, status(false, 5, 'a.pdf'), ['active', 'pending', 'pending', 'pending'], 11],
    ['long queue', true, false, status(false, 5, 'a.pdf'), ['done', 'active', 'pending', 'pending'], 36],
    ['queue over 2 without a file', true, false, status(false, 3, null), ['done', 'active', 'pending', 'pending'], 36],
    ['an active file with a short queue', true, false, status(true, 0, 'b.md'), ['done', 'active', 'pending', 'pending'], 36],
    ['short queue', true, false, status(false, 2, null), ['done', 'done', 'active', 'pending'], 61],
    ['not idle, nothing queued', true, false, status(false, 0, null), ['done', 'done', 'active', 'pending'], 61],
    ['work ended', true, false, status(true, 0, null), ['done', 'done', 'done', 'done'], 100],
  ])('%s', (_name, panelShown, adding, s, states, percent) => {
    const got = stepStates(panelShown as boolean, adding as boolean, s as IndexerStatus);
    expect(got).toEqual(states);
    expect(barPercent(got)).toBe(percent);
  });

  it('counts the busy rule on any of its three signs', () => {
    expect(isBusy(status(true, 0, null))).toBe(false);
    expect(isBusy(status(false, 0, null))).toBe(true);
    expect(isBusy(status(true, 1, null))).toBe(true);
    expect(isBusy(status(true, 0, 'x'))).toBe(true);
  });
});

describe('sizes and texts', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5000000, '4.8 MB'],
  ])('%d bytes show as %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('writes the section count with the plural only above one', () => {
    expect(sectionsText(0, 'searchable section')).toBe('');
    expect(sectionsText(1, 'searchable section')).toBe(' · 1 searchable section');
    expect(sectionsText(2, 'section')).toBe(' · 2 sections');
  });

  it('badges each status, and none for an unknown one', () => {
    expect(statusBadge('indexed')).toEqual({ className: 'badge badge-indexed', text: 'Indexed' });
    expect(statusBadge('pending')).toEqual({ className: 'badge', text: 'Pending' });
    expect(statusBadge('error')).toEqual({ className: 'badge badge-error', text: 'Error' });
    expect(statusBadge('weird')).toEqual({ className: undefined, text: '' });
  });

  it('builds the ask prompt from the name', () => {
    expect(askPrompt('report.pdf')).toBe('Search my Morvex vault for report.pdf');
  });
});

describe('filters and counts', () => {
  const file = (id: string, status: string) => ({ id, name: id, status }) as FileRecord;
  const files = [file('a', 'indexed'), file('b', 'processing'), file('c', 'pending'), file('d', 'error'), file('e', 'odd')];

  it.each([
    ['all', ['a', 'b', 'c', 'd', 'e']],
    ['indexed', ['a']],
    ['processing', ['b', 'c']],
    ['error', ['d']],
  ] as const)('filter %s keeps %j in list order', (filter, ids) => {
    expect(filterFiles(files, filter).map((f) => f.id)).toEqual(ids);
  });

  it('counts pending with processing on the dashboard', () => {
    expect(countFiles(files)).toEqual({ documents: 5, indexed: 1, processing: 2, errors: 1 });
  });
});
