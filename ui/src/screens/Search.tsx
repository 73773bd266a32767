import { useEffect, useState } from 'preact/hooks';
import { Check, Copy } from 'lucide-preact';
import { listFiles, searchVault, type FileRecord, type SearchHit } from '../bridge';
import { PageHeader, useCopyMarker, useMounted } from '../components/common';
import { askPrompt, sectionsText } from '../logic/files';
import {
  cutSnippet,
  fileCountText,
  filterByName,
  hitKey,
  nameEmptyText,
  scoreText,
  SEARCH_MODES,
  type SearchMode,
} from '../logic/search';

function CopyButton(props: { cls: string; copied: boolean; label: string; copiedLabel: string; onClick: () => void }) {
  return (
    <button type="button" class={props.cls} onClick={props.onClick}>
      {props.copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
      {props.copied ? props.copiedLabel : props.label}
    </button>
  );
}

export function Search() {
  const [query, setQuery] = useState('');
  const [mode, setMode] = useState<SearchMode>('name');
  const [files, setFiles] = useState<FileRecord[]>([]);
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [searching, setSearching] = useState(false);
  const [marker, copy] = useCopyMarker();
  const mounted = useMounted();

  useEffect(() => {
    listFiles().then(
      (list) => mounted.current && setFiles(list),
      () => mounted.current && setFiles([]),
    );
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const q = query.trim();
    if (mode === 'name' || !q || searching) return;
    setSearching(true);
    try {
      const answer = await searchVault(q, mode, 10);
      if (mounted.current) setHits(answer);
    } catch {
      // keep the previous hits
    } finally {
      if (mounted.current) setSearching(false);
    }
  };

  const changeMode = (next: SearchMode) => {
    setMode(next);
    setHits([]);
  };

  const shown = mode === 'name' ? filterByName(files, query) : [];
  const showEmpty =
    mode === 'name' ? shown.length === 0 : !searching && hits.length === 0 && query.trim() !== '';

  return (
    <div class="search">
      <PageHeader title="Search" description="Find files by name, or search indexed content with keyword / semantic search." />
      <form class="surface-card search-form" onSubmit={submit}>
        <input
          class="search-input"
          type="text"
          value={query}
          placeholder={mode === 'name' ? 'Filter by filename…' : 'Search indexed content…'}
          aria-label="Query"
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <select
          class="search-select"
          value={mode}
          aria-label="Search mode"
          onChange={(e) => changeMode((e.target as HTMLSelectElement).value as SearchMode)}
        >
          {SEARCH_MODES.map((m) => (
            <option key={m.value} value={m.value}>
              {m.label}
            </option>
          ))}
        </select>
        {mode !== 'name' && (
          <button type="submit" class="btn btn-primary" disabled={searching}>
            {searching ? 'Searching…' : 'Search'}
          </button>
        )}
      </form>
      <p class="body-sm search-info">
        {mode === 'name'
          ? fileCountText(shown.length)
          : 'Content search uses the local index (chunks). Originals stay in your vault folder.'}
      </p>
      <div class="file-list">
        {mode === 'name'
          ? shown.map((file) => {
              const prompt = askPrompt(file.name);
              return (
                <article class="surface-card result-card" key={file.id} data-file={file.name}>
                  <h3 class="headline-sm file-name">{file.name}</h3>
                  <div class="body-sm file-meta">
                    {file.status}
                    {sectionsText(file.chunk_count, 'section')}
                  </div>
                  {file.status === 'indexed' && (
                    <div class="name-ask">
                      <p class="body-sm">Ask your AI: “{prompt}”</p>
                      <div class="button-row">
                        <CopyButton
                          cls="btn btn-primary"
                          copied={marker === file.id}
                          label="Copy ask prompt"
                          copiedLabel="Copied prompt"
                          onClick={() => void copy(prompt, file.id)}
                        />
                        <CopyButton
                          cls="btn btn-outline"
                          copied={marker === `n-${file.id}`}
                          label="Copy filename"
                          copiedLabel="Copied name"
                          onClick={() => void copy(file.name, `n-${file.id}`)}
                        />
                      </div>
                    </div>
                  )}
                </article>
              );
            })
          : hits.map((hit, i) => {
              const key = hitKey(hit, i);
              return (
                <article class="surface-card result-card" key={key} data-hit={key}>
                  <div class="hit-top">
                    <h3 class="headline-sm hit-name">{hit.file_name}</h3>
                    <span class="font-label hit-score">{scoreText(hit.score)}</span>
                  </div>
                  {hit.heading_path && <p class="body-sm hit-heading">{hit.heading_path}</p>}
                  <p class="body-md hit-content">{cutSnippet(hit.content)}</p>
                  <div class="button-row">
                    <CopyButton
                      cls="btn btn-outline"
                      copied={marker === key}
                      label="Copy ask prompt"
                      copiedLabel="Copied"
                      onClick={() => void copy(askPrompt(hit.file_name), key)}
                    />
                    <CopyButton
                      cls="btn btn-outline"
                      copied={marker === `c-${key}`}
                      label="Copy this snippet"
                      copiedLabel="Copied"
                      onClick={() => void copy(hit.content, `c-${key}`)}
                    />
                  </div>
                </article>
              );
            })}
      </div>
      {showEmpty && (
        <p class="body-md empty-text">
          {mode === 'name' ? nameEmptyText(files.length) : 'No content matches. Try By name, or wait for indexing to finish.'}
        </p>
      )}
    </div>
  );
}
