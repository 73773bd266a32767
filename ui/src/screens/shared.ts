import { useCallback, useEffect, useState } from 'preact/hooks';
import { getIndexerStatus, getVaultPath, listFiles, type FileRecord, type IndexerStatus } from '../bridge';
import { useInterval, useMounted } from '../components/common';
import { IDLE_STATUS } from '../logic/files';

// The screen's file list: loaded on mount and on every refresh; a failed
// load keeps what is shown.
export function useFileList(): [FileRecord[], () => Promise<void>] {
  const [files, setFiles] = useState<FileRecord[]>([]);
  const mounted = useMounted();
  const refresh = useCallback(async () => {
    try {
      const list = await listFiles();
      if (mounted.current) setFiles(list);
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
