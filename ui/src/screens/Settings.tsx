import { useEffect, useState } from 'preact/hooks';
import { ChevronDown, CloudDownload, CloudUpload, FolderOpen, LogIn, LogOut, RefreshCw } from 'lucide-preact';
import {
  cloudPullNow,
  cloudSyncNow,
  failureText,
  getAppVersion,
  getSession,
  getVaultPath,
  logout,
  pickVaultFolder,
  startLogin,
} from '../bridge';
import { LinkButton, PageHeader, ThemeControl, useMounted } from '../components/common';
import type { ThemeMode } from '../logic/theme';

interface Props {
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onCheckUpdates: () => void;
  onSignedOut: () => void;
}

export function pullMessage(count: number): string {
  return count > 0
    ? `Downloaded ${count} cloud document(s) into your vault (From Cloud folder).`
    : 'No new cloud documents to download.';
}

export function Settings({ themeMode, onThemeChange, onCheckUpdates, onSignedOut }: Props) {
  const [email, setEmail] = useState<string | null>(null);
  const [vaultPath, setVaultPath] = useState<string | null>(null);
  const [version, setVersion] = useState('…');
  const [message, setMessage] = useState<string | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [open, setOpen] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    const keep = <T,>(p: Promise<T>, store: (v: T) => void) =>
      p.then(
        (v) => mounted.current && store(v),
        () => undefined,
      );
    keep(getSession(), (s) => setEmail(s.email ?? null));
    keep(getVaultPath(), setVaultPath);
    keep(getAppVersion(), setVersion);
  }, []);

  const signOut = async () => {
    try {
      await logout();
    } catch {
      return;
    }
    onSignedOut();
  };

  const changeFolder = async () => {
    try {
      const path = await pickVaultFolder();
      if (path && mounted.current) setVaultPath(path);
    } catch {
      // nothing changes on screen
    }
  };

  const runCloud = async (action: () => Promise<string>, fallback: string) => {
    setSyncing(true);
    setMessage(null);
    try {
      const text = await action();
      if (mounted.current) setMessage(text);
    } catch (err) {
      if (mounted.current) setMessage(failureText(err, fallback));
    } finally {
      if (mounted.current) setSyncing(false);
    }
  };

  const push = () =>
    runCloud(async () => {
      await cloudSyncNow();
      return 'Local file list pushed to cloud backup.';
    }, 'Push failed');
  const pull = () => runCloud(async () => pullMessage(await cloudPullNow()), 'Pull failed');

  return (
    <div class="settings">
      <PageHeader title="Settings" description="Account, appearance, vault, and sync." />
      <section class="surface-card section-card" aria-label="Account">
        <h2 class="headline-sm">Account</h2>
        <p class="body-md settings-email">{email ?? 'Not signed in'}</p>
        <div class="button-row">
          {email ? (
            <button type="button" class="btn btn-outline" onClick={() => void signOut()}>
              <LogOut size={16} aria-hidden="true" />
              Sign out
            </button>
          ) : (
            <button type="button" class="btn btn-primary" onClick={() => void startLogin().catch(() => undefined)}>
              <LogIn size={16} aria-hidden="true" />
              Sign in
            </button>
          )}
        </div>
      </section>
      <section class="surface-card section-card" aria-label="Appearance">
        <h2 class="headline-sm">Appearance</h2>
        <p class="body-sm settings-line">Light, dark, or match your system — also available in the sidebar.</p>
        <ThemeControl mode={themeMode} onChange={onThemeChange} />
      </section>
      <section class="surface-card section-card" aria-label="Vault folder">
        <h2 class="headline-sm">Vault folder</h2>
        <p class="body-sm settings-path break-any">{vaultPath || 'No vault folder selected'}</p>
        <button type="button" class="btn btn-outline" onClick={() => void changeFolder()}>
          <FolderOpen size={16} aria-hidden="true" />
          Change folder
        </button>
      </section>
      <section class="surface-card section-card" aria-label="Cloud">
        <h2 class="headline-sm">Cloud ↔ local</h2>
        <p class="body-sm settings-line">
          push your local file list to cloud backup, or pull cloud documents into this vault folder.
        </p>
        <div class="button-row">
          <button type="button" class="btn btn-primary" disabled={syncing} onClick={() => void push()}>
            <CloudUpload size={16} aria-hidden="true" />
            Upload local → cloud
          </button>
          <button type="button" class="btn btn-outline" disabled={syncing} onClick={() => void pull()}>
            <CloudDownload size={16} aria-hidden="true" />
            Download cloud → local
          </button>
        </div>
        {message && <p class="body-sm settings-message">{message}</p>}
      </section>
      <section class="surface-card section-card" aria-label="Updates">
        <h2 class="headline-sm">Updates</h2>
        <p class="body-sm settings-line">Version {version}</p>
        <button type="button" class="btn btn-primary" onClick={onCheckUpdates}>
          <RefreshCw size={16} aria-hidden="true" />
          Check for updates
        </button>
        <p class="body-sm settings-message">
          After updating, reindex files once so local search picks up any extractor improvements.
        </p>
      </section>
      <section class="surface-card web-section">
        <button type="button" class="web-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span class="headline-sm">On the web</span>
          <ChevronDown size={18} class={open ? 'web-chevron open' : 'web-chevron'} aria-hidden="true" />
        </button>
        {open && (
          <div class="web-links">
            <LinkButton link="team" className="btn btn-ghost web-link">
              Team
            </LinkButton>
            <LinkButton link="integrations" className="btn btn-ghost web-link">
              Integrations
            </LinkButton>
            <LinkButton link="help" className="btn btn-ghost web-link">
              Help
            </LinkButton>
            <LinkButton link="privacy" className="btn btn-ghost web-link">
              Privacy
            </LinkButton>
          </div>
        )}
      </section>
    </div>
  );
}
