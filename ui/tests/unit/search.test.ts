import { describe, expect, it } from 'vitest';
import type { FileRecord, SearchHit } from '../../src/bridge';
import { cutSnippet, fileCountText, filterByName, hitKey, nameEmptyText, scoreText } from '../../src/logic/search';

const named = (...names: string[]) => names.map((name, i) => ({ id: String(i), name }) as FileRecord);

describe('name filter', () => {
  const files = named('report.pdf', 'Notes.MD', 'pdf-guide.txt');
  it.each([
    ['', ['report.pdf', 'Notes.MD', 'pdf-guide.txt']],
    ['   ', ['report.pdf', 'Notes.MD', 'pdf-guide.txt']],
    ['  PDF ', ['report.pdf', 'pdf-guide.txt']],
    ['notes.md', ['Notes.MD']],
    ['zzz', []],
  ])('query %j', (query, names) => {
    expect(filterByName(files, query).map((f) => f.name)).toEqual(names);
  });

  it('counts shown files in the info line', () => {
    expect(fileCountText(0)).toBe('0 files in your vault');
    expect(fileCountText(1)).toBe('1 file in your vault');
    expect(fileCountText(2)).toBe('2 files in your vault');
    expect(nameEmptyText(0)).toBe('No files in your vault yet. Add some on Upload.');
    expect(nameEmptyText(3)).toBe('No filenames match that filter.');
  });
});

describe('snippet cut', () => {
  it('keeps 600 code units and marks the cut', () => {
    expect(cutSnippet('a'.repeat(600))).toBe('a'.repeat(600));
    const cut = cutSnippet('a'.repeat(601));
    expect(cut).toBe(`${'a'.repeat(600)}…`);
  });

  it('counts UTF-16 units, so an astral character counts twice', () => {
    const emoji = '😀'; // two code units
    const text = emoji.repeat(300) + 'x';
    expect(text.length).toBe(601);
    expect(cutSnippet(text)).toBe(`${emoji.repeat(300)}…`);
    // a cut through a pair keeps its first half, as a code-unit count does
    const odd = 'x' + emoji.repeat(300);
    expect(cutSnippet(odd).length).toBe(601);
  });
});

describe('hit display', () => {
  it('writes scores with three decimals', () => {
    expect(scoreText(0.5)).toBe('0.500');
    expect(scoreText(1)).toBe('1.000');
    expect(scoreText(0.12345)).toBe('0.123');
  });

  it('keys a hit by file, chunk and position', () => {
    const hit = { file_id: 'f1', chunk_index: 4 } as SearchHit;
    expect(hitKey(hit, 2)).toBe('f1-4-2');
  });
});
