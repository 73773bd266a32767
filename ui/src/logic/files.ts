import type { FileRecord, IndexerStatus } from '../bridge';

export type StepState = 'pending' | 'active' | 'done';
export type FileFilter = 'all' | 'indexed' | 'processing' | 'error';

export const FILE_FILTERS: FileFilter[] = ['all', 'indexed', 'processing', 'error'];

export const UPLOAD_STEPS = [
  { id: 'upload', label: 'Adding to vault', description: 'Copying files into your local vault folder' },
  { id: 'extract', label: 'Reading content', description: 'Extracting text from documents and media' },
  { id: 'index', label: 'Building search index', description: 'Creating searchable chunks on this device' },
  { id: 'save', label: 'Saving to vault', description: 'Ready for MCP and local search' },
] as const;

export const IDLE_STATUS: IndexerStatus = {
  idle: true,
  queue_depth: 0,
  active_file: null,
  indexed_count: 0,
  error_count: 0,
};

// Changes whenever the indexer moves on: a file starts or ends, the queue
// grows or drains. The file lists reload on each change.
export function progressKey(status: IndexerStatus): string {
  return JSON.stringify([
    status.idle,
    status.queue_depth,
    status.active_file,
    status.indexed_count,
    status.error_count,
  ]);
}

export function isBusy(status: IndexerStatus): boolean {
  return !status.idle || status.queue_depth > 0 || !!status.active_file;
}

export function stepStates(panelShown: boolean, adding: boolean, status: IndexerStatus): StepState[] {
  const busy = isBusy(status);
  if (!panelShown && !adding) return ['pending', 'pending', 'pending', 'pending'];
  if (adding) return ['active', 'pending', 'pending', 'pending'];
  if (busy && (status.queue_depth > 2 || !!status.active_file)) return ['done', 'active', 'pending', 'pending'];
  if (busy) return ['done', 'done', 'active', 'pending'];
  return ['done', 'done', 'done', 'done'];
}

export function barPercent(states: StepState[]): number {
  const done = states.filter((s) => s === 'done').length;
  const active = states.some((s) => s === 'active') ? 0.45 : 0;
  return Math.min(100, Math.round(((done + active) / 4) * 100));
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export function filterFiles(files: FileRecord[], filter: FileFilter): FileRecord[] {
  switch (filter) {
    case 'all':
      return files;
    case 'processing':
      return files.filter((f) => f.status === 'processing' || f.status === 'pending');
    default:
      return files.filter((f) => f.status === filter);
  }
}

export function statusBadge(status: string): { className: string | undefined; text: string } {
  switch (status) {
    case 'indexed':
      return { className: 'badge badge-indexed', text: 'Indexed' };
    case 'processing':
      return { className: 'badge badge-processing', text: 'Processing' };
    case 'pending':
      return { className: 'badge', text: 'Pending' };
    case 'error':
      return { className: 'badge badge-error', text: 'Error' };
    default:
      return { className: undefined, text: '' };
  }
}

// " · 3 searchable sections", empty when the file has no chunks.
export function sectionsText(count: number, noun: string): string {
  if (count <= 0) return '';
  return ` · ${count} ${noun}${count === 1 ? '' : 's'}`;
}

export function askPrompt(fileName: string): string {
  return `Search my Morvex vault for ${fileName}`;
}

export interface FileCounts {
  documents: number;
  indexed: number;
  processing: number;
  errors: number;
}

export function countFiles(files: FileRecord[]): FileCounts {
  return {
    documents: files.length,
    indexed: files.filter((f) => f.status === 'indexed').length,
    processing: files.filter((f) => f.status === 'processing' || f.status === 'pending').length,
    errors: files.filter((f) => f.status === 'error').length,
  };
}
