import { useEffect, useState } from 'preact/hooks';
import { Check, Circle, CircleCheck, Copy, FolderOpen, LoaderCircle, Upload as UploadIcon } from 'lucide-preact';
import { addFilesFromPicker, deleteFile, pickVaultFolder, reindexFile, getVaultPath, type FileRecord, type IndexerStatus } from '../bridge';
import { PageHeader, useCopyMarker, useMounted } from '../components/common';
import {
  askPrompt,
  barPercent,
  FILE_FILTERS,
  filterFiles,
  formatSize,
  isBusy,
  sectionsText,
  statusBadge,
  stepStates,
  UPLOAD_STEPS,
  type FileFilter,
  type StepState,
} from '../logic/files';
import { ADD_FAILED, FOLDER_FAILED, useActionFailure, useFileList, useReloadOnProgress, useStatusPoller } from './shared';

const PANEL_LINGER_MS = 900;

function StepIcon({ state }: { state: StepState }) {
  if (state === 'done') return <CircleCheck size={18} aria-hidden="true" />;
  if (state === 'active') return <LoaderCircle size={18} class="spin" aria-hidden="true" />;
  return <Circle size={18} class="step-pending-icon" aria-hidden="true" />;
}

function ProgressPanel({ states, status }: { states: StepState[]; status: IndexerStatus }) {
  const percent = barPercent(states);
  return (
    <section class="surface-card progress-panel" aria-label="Upload progress">
      <div class="progress-track">
        <div class="progress-fill" data-percent={percent} style={{ width: `${percent}%` }} />
      </div>
      <div class="progress-steps">
        {UPLOAD_STEPS.map((step, i) => (
          <div class="progress-step" data-state={states[i]} key={step.id}>
            <StepIcon state={states[i]} />
            <div>
              <div class="step-title">
                Step {i + 1}: {step.label}
              </div>
              <div class="body-sm step-line">
                {status.active_file && states[i] === 'active' ? `Working on ${status.active_file}` : step.description}
              </div>
            </div>
          </div>
        ))}
      </div>
    </section>
  );
}

interface CardProps {
  file: FileRecord;
  marker: string | null;
  copy: (text: string, key: string) => Promise<boolean>;
  onReindex: () => void;
  onDelete: () => void;
}

function FileCard({ file, marker, copy, onReindex, onDelete }: CardProps) {
  const badge = statusBadge(file.status);
  const prompt = askPrompt(file.name);
  const promptCopied = marker === file.id;
  const nameCopied = marker === `name-${file.id}`;
  return (
    <article class="surface-card file-card" data-file={file.name}>
      <div class="file-top">
        <div>
          <h3 class="headline-sm file-name" title={file.name}>
            {file.name}
          </h3>
          <div class="body-sm file-meta">
            {formatSize(file.size_bytes)}
            {sectionsText(file.chunk_count, 'searchable section')}
          </div>
          <div class="file-badge">
            <span class={badge.className}>{badge.text}</span>
          </div>
        </div>
        <div class="file-actions">
          <button type="button" class="btn btn-outline" onClick={onReindex}>
            Reindex
          </button>
          <button type="button" class="btn btn-outline" onClick={onDelete}>
            Delete
          </button>
        </div>
      </div>
      {file.status === 'indexed' && (
        <div class="ask-block">
          <p class="body-sm">Ask your AI: “{prompt}”</p>
          <div class="button-row">
            <button type="button" class="btn btn-primary" onClick={() => void copy(prompt, file.id)}>
              {promptCopied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {promptCopied ? 'Copied prompt' : 'Copy ask prompt'}
            </button>
            <button type="button" class="btn btn-outline" onClick={() => void copy(file.name, `name-${file.id}`)}>
              {nameCopied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
              {nameCopied ? 'Copied name' : 'Copy filename'}
            </button>
          </div>
        </div>
      )}
      {file.status === 'error' && file.error_message && <p class="body-sm file-error">{file.error_message}</p>}
    </article>
  );
}

export function Upload() {
  const [files, refresh] = useFileList();
  const [{ status }, poll] = useStatusPoller(800);
  useReloadOnProgress(status, refresh);
  const [failure, attempt] = useActionFailure();
  const [filter, setFilter] = useState<FileFilter>('all');
  const [adding, setAdding] = useState(false);
  const [panelShown, setPanelShown] = useState(false);
  const [vaultFolder, setVaultFolder] = useState<string | null>(null);
  const [marker, copy] = useCopyMarker();
  const mounted = useMounted();
  const busy = isBusy(status);

  useEffect(() => {
    getVaultPath().then(
      (path) => mounted.current && setVaultFolder(path),
      () => undefined,
    );
  }, []);

  useEffect(() => {
    if (busy) setPanelShown(true);
  }, [busy]);

  // All steps stay done for a moment after the work ends, then the panel goes.
  useEffect(() => {
    if (!panelShown || busy || adding) return;
    const timer = setTimeout(() => setPanelShown(false), PANEL_LINGER_MS);
    return () => clearTimeout(timer);
  }, [busy, panelShown, adding]);

  const addFiles = async () => {
    setAdding(true);
    setPanelShown(true);
    try {
      if (!(await attempt(addFilesFromPicker, ADD_FAILED))) return;
      await refresh();
      await poll();
    } finally {
      if (mounted.current) setAdding(false);
    }
  };

  const changeVault = async () => {
    let path: string | null = null;
    if (!(await attempt(async () => (path = await pickVaultFolder()), FOLDER_FAILED))) return;
    if (path && mounted.current) setVaultFolder(path);
    await refresh();
  };

  const reindex = async (file: FileRecord) => {
    if (!(await attempt(() => reindexFile(file.id), 'Could not reindex the file'))) return;
    await refresh();
  };

  const remove = async (file: FileRecord) => {
    if (!window.confirm('Delete this file from disk? Index entry will be removed.')) return;
    if (!(await attempt(() => deleteFile(file.id, false), 'Could not delete the file'))) return;
    await refresh();
  };

  const states = stepStates(panelShown, adding, status);
  const shown = filterFiles(files, filter);
  const anyIndexed = files.some((f) => f.status === 'indexed');

  return (
    <div class="upload">
      <PageHeader
        centered
        title="Upload"
        description="Originals are saved in your vault folder. Morvex builds a local search index (chunks) — use Copy ask prompt after a file is Indexed."
        actions={
          <>
            <button type="button" class="btn btn-outline" onClick={changeVault}>
              <FolderOpen size={16} aria-hidden="true" />
              Change vault
            </button>
            <button type="button" class="btn btn-primary" onClick={addFiles}>
              <UploadIcon size={16} aria-hidden="true" />
              Add files
            </button>
          </>
        }
      />
      <button type="button" class="surface-card drop-card" onClick={addFiles}>
        <UploadIcon size={28} class="drop-icon" aria-hidden="true" />
        <h2 class="headline-sm">Drop files here or click to upload</h2>
        <p class="body-sm">
          PDF, Word (.docx), text/code, images, and video stubs. Copied into your vault folder, then chunked on this
          device.
        </p>
      </button>
      {vaultFolder && (
        <p class="body-sm vault-line break-any">
          Vault folder: <strong>{vaultFolder}</strong>
        </p>
      )}
      {failure && (
        <p class="body-sm action-failure upload-failure" role="alert">
          {failure}
        </p>
      )}
      {(panelShown || adding) && <ProgressPanel states={states} status={status} />}
      <div class="filter-row" role="group" aria-label="Filter">
        {FILE_FILTERS.map((id) => (
          <button
            type="button"
            key={id}
            class="btn filter-button"
            aria-pressed={filter === id}
            onClick={() => setFilter(id)}
          >
            {id[0].toUpperCase() + id.slice(1)}
          </button>
        ))}
      </div>
      {anyIndexed && (
        <div class="surface-card hint-card">
          <p class="body-sm">
            Indexed files are ready for Cursor / Claude. Use <strong>Copy ask prompt</strong> on a file, paste it in your
            AI chat, or say the filename — MCP searches this vault.
          </p>
        </div>
      )}
      {files.length === 0 ? (
        <div class="surface-card empty-card">
          <span class="body-md">No files yet. Add a folder or drop files to get started.</span>
        </div>
      ) : (
        <div class="file-list">
          {shown.map((file) => (
            <FileCard
              key={file.id}
              file={file}
              marker={marker}
              copy={copy}
              onReindex={() => void reindex(file)}
              onDelete={() => void remove(file)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
