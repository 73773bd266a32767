import { useCallback, useEffect, useLayoutEffect, useState } from 'preact/hooks';
import {
  checkForUpdates,
  getDesktopOnboardingDone,
  getSession,
  getVaultPath,
  isDesktop,
  listen,
  type Unlisten,
  type UpdateInfo,
} from './bridge';
import { PREVIEW_EMAIL, WEB_LINKS } from './config';
import { applyTheme, followSystem, readStoredMode, storeMode, type ThemeMode } from './logic/theme';
import { AppShell, PreviewBanner, type Route } from './components/Shell';
import { UpdateDialog } from './components/UpdateDialog';
import { Onboarding } from './screens/Onboarding';
import { Dashboard } from './screens/Dashboard';
import { Upload } from './screens/Upload';
import { Connections } from './screens/Connections';
import { Search } from './screens/Search';
import { Settings } from './screens/Settings';

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const matchMedia = (query: string) => window.matchMedia(query);

export function App() {
  const [route, setRoute] = useState<Route>('dashboard');
  const [ready, setReady] = useState(false);
  const [needsOnboarding, setNeedsOnboarding] = useState(true);
  const [email, setEmail] = useState<string | null>(null);
  const [preview, setPreview] = useState(false);
  const [checking, setChecking] = useState(false);
  const [updateResult, setUpdateResult] = useState<UpdateInfo | null>(null);
  const [themeMode, setThemeMode] = useState<ThemeMode>(() => readStoredMode(storage()));

  // Layout effect: the new theme is on the document before the next paint.
  useLayoutEffect(() => {
    const apply = () => applyTheme(themeMode, document.documentElement, matchMedia);
    apply();
    storeMode(storage(), themeMode);
    return followSystem(themeMode, matchMedia, apply);
  }, [themeMode]);

  // The three answers decide between the shell and onboarding; a failed
  // check changes nothing and reports false.
  const sessionCheck = useCallback(async (): Promise<boolean> => {
    try {
      const [session, vault, done] = await Promise.all([getSession(), getVaultPath(), getDesktopOnboardingDone()]);
      setEmail(session.email ?? null);
      setNeedsOnboarding(!session.logged_in || !done || !vault);
      return true;
    } catch {
      return false;
    }
  }, []);

  useEffect(() => {
    if (!isDesktop()) {
      setPreview(true);
      setEmail(PREVIEW_EMAIL);
      setNeedsOnboarding(false);
      setReady(true);
      return;
    }
    let gone = false;
    const unlisteners: Unlisten[] = [];
    const keep = (p: Promise<Unlisten>) =>
      p.then(
        (un) => (gone ? un() : unlisteners.push(un)),
        () => undefined,
      );
    void sessionCheck().finally(() => setReady(true));
    keep(
      listen('desktop-auth-complete', () => {
        void sessionCheck().then((ok) => {
          if (ok) {
            setReady(true);
            setRoute('dashboard');
          }
        });
      }),
    );
    keep(
      listen<unknown>('desktop-auth-error', (e) => {
        console.error('Desktop auth error:', e.payload);
      }),
    );
    return () => {
      gone = true;
      for (const un of unlisteners) un();
    };
  }, [sessionCheck]);

  const onComplete = useCallback(() => {
    void sessionCheck().then((ok) => {
      if (ok) {
        setNeedsOnboarding(false);
        setRoute('dashboard');
      }
    });
  }, [sessionCheck]);

  const onSignedOut = useCallback(() => {
    setNeedsOnboarding(true);
    setEmail(null);
  }, []);

  const onCheckUpdates = useCallback(() => {
    setChecking(true);
    setUpdateResult(null);
    checkForUpdates()
      .then(
        (info) => setUpdateResult(info),
        (err) =>
          setUpdateResult({
            current_version: '?',
            latest_version: '?',
            update_available: false,
            notes: err instanceof Error ? err.message : 'Update check failed',
            download_url: WEB_LINKS.download,
          }),
      )
      .finally(() => setChecking(false));
  }, []);

  const closeDialog = useCallback(() => {
    setChecking(false);
    setUpdateResult(null);
  }, []);

  const dialog = <UpdateDialog checking={checking} result={updateResult} onClose={closeDialog} />;

  if (!ready) {
    return (
      <div class="center-screen">
        <span class="body-md">Loading Morvex…</span>
      </div>
    );
  }

  if (needsOnboarding) {
    return (
      <>
        <Onboarding themeMode={themeMode} onThemeChange={setThemeMode} onComplete={onComplete} />
        {dialog}
      </>
    );
  }

  return (
    <>
      {preview && <PreviewBanner />}
      <AppShell route={route} onNavigate={setRoute} themeMode={themeMode} onThemeChange={setThemeMode} email={email}>
        <RouteScreen
          route={route}
          onNavigate={setRoute}
          themeMode={themeMode}
          onThemeChange={setThemeMode}
          onCheckUpdates={onCheckUpdates}
          onSignedOut={onSignedOut}
        />
      </AppShell>
      {dialog}
    </>
  );
}

interface RouteProps {
  route: Route;
  onNavigate: (route: Route) => void;
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  onCheckUpdates: () => void;
  onSignedOut: () => void;
}

function RouteScreen(props: RouteProps) {
  switch (props.route) {
    case 'dashboard':
      return <Dashboard onNavigate={props.onNavigate} />;
    case 'documents':
      return <Upload />;
    case 'connections':
      return <Connections />;
    case 'search':
      return <Search />;
    case 'settings':
      return (
        <Settings
          themeMode={props.themeMode}
          onThemeChange={props.onThemeChange}
          onCheckUpdates={props.onCheckUpdates}
          onSignedOut={props.onSignedOut}
        />
      );
  }
}

