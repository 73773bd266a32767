import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { failureText, getIndexerStatus, getVaultPath, listFiles, type FileRecord, type IndexerStatus } from '../bridge';
import { useInterval, useMounted } from '../components/common';
import { IDLE_STATUS, progressKey } from '../logic/files';

// The screen's file list: loaded on mount and on every refresh; a failed
// load keeps what is shown. Loads may overlap, so an answer older than the
// one already shown is dropped.
export function useFileList(): [FileRecord[], () => Promise<void>] {
  const [files, setFiles] = useState<FileRecord[]>([]);
  const mounted = useMounted();
  const issued = useRef(0);
  const shown = useRef(0);
  const refresh = useCallback(async () => {
    const ticket = ++issued.current;
    try {
      const list = await listFiles();
      if (!mounted.current || ticket < shown.current) return;
      shown.current = ticket;
      setFiles(list);
    } catch {
      // keep the last list
    }
  }, []);
  useEffect(() => {
    void refresh();
  }, []);
  return [files, refresh];
}

export interface PollState {
  status: IndexerStatus;
  vaultPath: string | null;
}

// Polls the indexer status and the vault path together; a poll where either
// call fails stores nothing. Polls overlap freely: the last to finish wins.
export function useStatusPoller(intervalMs: number): [PollState, () => Promise<void>] {
  const [state, setState] = useState<PollState>({ status: IDLE_STATUS, vaultPath: null });
  const mounted = useMounted();
  const poll = useCallback(async () => {
    try {
      const [status, vaultPath] = await Promise.all([getIndexerStatus(), getVaultPath()]);
      if (mounted.current) setState({ status, vaultPath });
    } catch {
      // keep the last answers
    }
  }, []);
  useInterval(() => void poll(), intervalMs);
  return [state, poll];
}

// Reloads the file list whenever the polled indexer status moves, so badges,
// counts and newly queued files follow the indexing while the screen is shown.
export function useReloadOnProgress(status: IndexerStatus, reload: () => Promise<void>): void {
  const key = progressKey(status);
  const last = useRef(progressKey(IDLE_STATUS));
  useEffect(() => {
    if (key === last.current) return;
    last.current = key;
    void reload();
  }, [key]);
}

export const ADD_FAILED = 'Could not add files';
export const FOLDER_FAILED = 'Could not change the vault folder';

// The screen's line for a failed action: the fixed text of that action, or a
// script error's own message; cleared when the next action starts.
export function useActionFailure(): [string | null, (action: () => Promise<unknown>, fallback: string) => Promise<boolean>] {
  const [failure, setFailure] = useState<string | null>(null);
  const mounted = useMounted();
  const attempt = useCallback(async (action: () => Promise<unknown>, fallback: string) => {
    setFailure(null);
    try {
      await action();
      return true;
    } catch (err) {
      if (mounted.current) setFailure(failureText(err, fallback));
      return false;
    }
  }, []);
  return [failure, attempt];
}
