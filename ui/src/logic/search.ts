import type { FileRecord, SearchHit } from '../bridge';

export type SearchMode = 'name' | 'keyword' | 'semantic';

export const SEARCH_MODES: { value: SearchMode; label: string }[] = [
  { value: 'name', label: 'By name' },
  { value: 'keyword', label: 'Keyword' },
  { value: 'semantic', label: 'Semantic' },
];

export const SNIPPET_LIMIT = 600;

export function filterByName(files: FileRecord[], query: string): FileRecord[] {
  const q = query.trim().toLowerCase();
  if (!q) return files;
  return files.filter((f) => f.name.toLowerCase().includes(q));
}

// Cuts by UTF-16 code units, as the string's own length counts them.
export function cutSnippet(content: string): string {
  return content.length > SNIPPET_LIMIT ? `${content.slice(0, SNIPPET_LIMIT)}…` : content;
}

export function scoreText(score: number): string {
  return score.toFixed(3);
}

export function fileCountText(count: number): string {
  return `${count} file${count === 1 ? '' : 's'} in your vault`;
}

export function hitKey(hit: SearchHit, position: number): string {
  return [hit.file_id, hit.chunk_index, position].join('-');
}

export function nameEmptyText(allFiles: number): string {
  return allFiles === 0 ? 'No files in your vault yet. Add some on Upload.' : 'No filenames match that filter.';
}
