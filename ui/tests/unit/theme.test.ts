import { describe, expect, it, vi } from 'vitest';
import { applyTheme, followSystem, readStoredMode, resolveTheme, storeMode, THEME_KEY } from '../../src/logic/theme';

function memoryStorage(initial?: string) {
  const map = new Map<string, string>();
  if (initial !== undefined) map.set(THEME_KEY, initial);
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v), map };
}

function media(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => listeners.add(l),
    removeEventListener: (_: string, l: () => void) => listeners.delete(l),
  };
  return {
    matchMedia: (q: string) => {
      expect(q).toBe('(prefers-color-scheme: dark)');
      return query as unknown as MediaQueryList;
    },
    flip(to: boolean) {
      query.matches = to;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

describe('stored theme mode', () => {
  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['system', 'system'],
    ['Dark', 'system'],
    ['', 'system'],
    ['blue', 'system'],
    [undefined, 'system'],
  ])('stored %j reads as %s', (stored, mode) => {
    expect(readStoredMode(memoryStorage(stored as string | undefined))).toBe(mode);
  });

  it('survives a storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readStoredMode(broken)).toBe('system');
    expect(() => storeMode(broken, 'dark')).not.toThrow();
  });

  it('stores under the page key', () => {
    const s = memoryStorage('junk');
    storeMode(s, readStoredMode(s));
    expect(s.map.get(THEME_KEY)).toBe('system');
    storeMode(s, 'dark');
    expect(s.map.get(THEME_KEY)).toBe('dark');
  });
});

describe('resolving and applying', () => {
  it('resolves system through the media query and fixed modes as themselves', () => {
    expect(resolveTheme('system', media(true).matchMedia)).toBe('dark');
    expect(resolveTheme('system', media(false).matchMedia)).toBe('light');
    expect(resolveTheme('light', media(true).matchMedia)).toBe('light');
    expect(resolveTheme('dark', media(false).matchMedia)).toBe('dark');
    expect(resolveTheme('system', undefined)).toBe('light');
  });

  it('sets data-theme and the colour scheme on the root element', () => {
    const attrs: Record<string, string> = {};
    const root = { setAttribute: (k: string, v: string) => (attrs[k] = v), style: { colorScheme: '' } };
    applyTheme('dark', root as unknown as HTMLElement, media(false).matchMedia);
    expect(attrs['data-theme']).toBe('dark');
    expect(root.style.colorScheme).toBe('dark');
  });

  it('follows system changes only while on Auto, and stops when told', () => {
    const m = media(false);
    const onChange = vi.fn();
    expect(m.listeners.size).toBe(0);
    followSystem('dark', m.matchMedia, onChange)();
    expect(m.listeners.size).toBe(0);
    const stop = followSystem('system', m.matchMedia, onChange);
    m.flip(true);
    expect(onChange).toHaveBeenCalledTimes(1);
    stop();
    m.flip(false);
    expect(onChange).toHaveBeenCalledTimes(1);
  });
});
