import { addFilesFromPicker, pickVaultFolder } from '../bridge';
import { PageHeader } from '../components/common';
import type { Route } from '../components/Shell';
import { countFiles } from '../logic/files';
import { ADD_FAILED, FOLDER_FAILED, useActionFailure, useFileList, useReloadOnProgress, useStatusPoller } from './shared';

export function Dashboard({ onNavigate }: { onNavigate: (route: Route) => void }) {
  const [files, refresh] = useFileList();
  const [{ status, vaultPath }, poll] = useStatusPoller(2000);
  useReloadOnProgress(status, refresh);
  const [failure, attempt] = useActionFailure();
  const counts = countFiles(files);

  const addFiles = async () => {
    if (!(await attempt(addFilesFromPicker, ADD_FAILED))) return;
    await refresh();
    await poll();
  };

  const changeFolder = async () => {
    if (!(await attempt(pickVaultFolder, FOLDER_FAILED))) return;
    await refresh();
    await poll();
  };

  const cards: [string, number][] = [
    ['Documents', counts.documents],
    ['Indexed', counts.indexed],
    ['Processing', counts.processing],
    ['Errors', counts.errors],
  ];

  return (
    <div class="dashboard">
      <PageHeader title="Dashboard" description="Your local vault overview." />
      <div class="count-grid">
        {cards.map(([label, value]) => (
          <div class="surface-card count-card" key={label}>
            <div class="font-label">{label}</div>
            <div class="display-lg count-value" data-count={label}>
              {value}
            </div>
          </div>
        ))}
      </div>
      <div class="two-columns">
        <section class="surface-card card-pad">
          <h2 class="headline-sm card-heading">Vault</h2>
          <p class="body-sm break-any" style={{ margin: '0 0 1rem' }}>
            {vaultPath ?? 'No folder selected'}
          </p>
          <div class="button-row">
            <button type="button" class="btn btn-primary" onClick={addFiles}>
              Add files
            </button>
            <button type="button" class="btn btn-outline" onClick={changeFolder}>
              Change folder
            </button>
            <button type="button" class="btn btn-outline" onClick={() => onNavigate('documents')}>
              View documents
            </button>
          </div>
          {failure && (
            <p class="body-sm action-failure vault-failure" role="alert">
              {failure}
            </p>
          )}
          {!status.idle && (
            <p class="body-sm" style={{ margin: '1rem 0 0' }}>
              Indexing in progress…
            </p>
          )}
        </section>
        <section class="surface-card card-pad">
          <h2 class="headline-sm card-heading">Connect AI</h2>
          <p class="body-sm" style={{ margin: '0 0 1rem' }}>
            Connect Cursor or Claude Desktop to this vault with one click.
          </p>
          <button type="button" class="btn btn-secondary" onClick={() => onNavigate('connections')}>
            Open connections
          </button>
        </section>
      </div>
    </div>
  );
}
