import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { Monitor, Moon, Sun } from 'lucide-preact';
import { openExternalUrl } from '../bridge';
import { WEB_LINKS, type WebLinkKey } from '../config';
import { THEME_MODES, type ThemeMode } from '../logic/theme';
import { CopyMarker, writeClipboard } from '../logic/copy-marker';

export function openLink(key: WebLinkKey): void {
  openExternalUrl(WEB_LINKS[key]).catch(() => undefined);
}

interface LinkButtonProps {
  link: WebLinkKey;
  className?: string;
  title?: string;
  'aria-label'?: string;
  children: ComponentChildren;
}

export function LinkButton({ link, className, children, ...rest }: LinkButtonProps) {
  return (
    <button type="button" class={`link-button ${className ?? 'link-quiet'}`} onClick={() => openLink(link)} {...rest}>
      {children}
    </button>
  );
}

const THEME_ICONS = { light: Sun, dark: Moon, system: Monitor };

export function ThemeControl({ mode, onChange }: { mode: ThemeMode; onChange: (mode: ThemeMode) => void }) {
  return (
    <div class="theme-segment" role="group" aria-label="Appearance">
      {THEME_MODES.map(({ id, label }) => {
        const Icon = THEME_ICONS[id];
        const active = id === mode;
        return (
          <button
            type="button"
            key={id}
            title={label}
            data-active={active ? 'true' : 'false'}
            aria-pressed={active}
            onClick={() => onChange(id)}
          >
            <Icon size={14} aria-hidden="true" />
            {label}
          </button>
        );
      })}
    </div>
  );
}

interface PageHeaderProps {
  title: string;
  description?: string;
  actions?: ComponentChildren;
  centered?: boolean;
}

export function PageHeader({ title, description, actions, centered }: PageHeaderProps) {
  const text = (
    <>
      <h1 class="headline-md">{title}</h1>
      {description && <p class="body-md">{description}</p>}
    </>
  );
  return (
    <header class={centered ? 'page-header centered' : 'page-header'}>
      {centered ? text : <div>{text}</div>}
      {actions && <div class="page-header-actions">{actions}</div>}
    </header>
  );
}

// The copy-feedback marker of a list, living as long as the screen.
export function useCopyMarker(durationMs = 2000): [string | null, (text: string, key: string) => Promise<boolean>] {
  const [key, setKey] = useState<string | null>(null);
  const marker = useRef<CopyMarker | null>(null);
  if (!marker.current) marker.current = new CopyMarker(setKey, durationMs);
  useEffect(() => () => marker.current?.dispose(), []);
  return [key, (text, k) => marker.current!.copy(text, k, writeClipboard)];
}

// Runs fn every intervalMs from mount, and once at once; stops on unmount.
export function useInterval(fn: () => void, intervalMs: number): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    latest.current();
    const timer = setInterval(() => latest.current(), intervalMs);
    return () => clearInterval(timer);
  }, [intervalMs]);
}

// Keeps calls made after unmount from touching state.
export function useMounted(): { current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}

export function isApple(): boolean {
  const platform = typeof navigator !== 'undefined' ? navigator.platform ?? '' : '';
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
  const re = /mac|iphone|ipod|ipad/i;
  return re.test(platform) || re.test(ua);
}

export type Style = JSX.CSSProperties;
