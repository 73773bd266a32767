export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_KEY = 'morvex-desktop-theme';
export const DARK_QUERY = '(prefers-color-scheme: dark)';
export const THEME_MODES: { id: ThemeMode; label: string }[] = [
  { id: 'light', label: 'Light' },
  { id: 'dark', label: 'Dark' },
  { id: 'system', label: 'Auto' },
];

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem'>;
type MatchMedia = (query: string) => Pick<MediaQueryList, 'matches' | 'addEventListener' | 'removeEventListener'>;

export function readStoredMode(storage: Storage | undefined): ThemeMode {
  let value: string | null = null;
  try {
    value = storage?.getItem(THEME_KEY) ?? null;
  } catch {
    value = null;
  }
  return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
}

export function storeMode(storage: Storage | undefined, mode: ThemeMode): void {
  try {
    storage?.setItem(THEME_KEY, mode);
  } catch {
    // storage can be off (private windows); the mode then lasts for this page only
  }
}

export function resolveTheme(mode: ThemeMode, matchMedia: MatchMedia | undefined): ResolvedTheme {
  if (mode === 'light' || mode === 'dark') return mode;
  return matchMedia?.(DARK_QUERY).matches ? 'dark' : 'light';
}

export function applyTheme(mode: ThemeMode, root: HTMLElement, matchMedia: MatchMedia | undefined): ResolvedTheme {
  const resolved = resolveTheme(mode, matchMedia);
  root.setAttribute('data-theme', resolved);
  root.style.colorScheme = resolved;
  return resolved;
}

// While on Auto the page follows the system's setting; returns the stop function.
export function followSystem(mode: ThemeMode, matchMedia: MatchMedia | undefined, onChange: () => void): () => void {
  if (mode !== 'system' || !matchMedia) return () => undefined;
  const query = matchMedia(DARK_QUERY);
  const listener = () => onChange();
  query.addEventListener('change', listener);
  return () => query.removeEventListener('change', listener);
}
