import type { ComponentChildren } from 'preact';
import { FileText, FolderKanban, LayoutDashboard, Link2, Mail, Search, Settings, Users } from 'lucide-preact';
import type { LucideIcon } from 'lucide-preact';
import { logoUrl } from '../assets';
import { DEV_COMMAND, SUPPORT_EMAIL } from '../config';
import type { ThemeMode } from '../logic/theme';
import { LinkButton, ThemeControl, isApple } from './common';

export type Route = 'dashboard' | 'documents' | 'connections' | 'search' | 'settings';

const MAIN_ITEMS: { route: Route; label: string; icon: LucideIcon }[] = [
  { route: 'dashboard', label: 'Dashboard', icon: LayoutDashboard },
  { route: 'documents', label: 'Upload', icon: FileText },
  { route: 'connections', label: 'Connections', icon: Link2 },
  { route: 'search', label: 'Search', icon: Search },
];

function NavItem({ item, current, onNavigate }: { item: (typeof MAIN_ITEMS)[number]; current: Route; onNavigate: (r: Route) => void }) {
  const active = item.route === current;
  const Icon = item.icon;
  return (
    <button
      type="button"
      class="nav-item"
      aria-current={active ? 'page' : undefined}
      onClick={() => onNavigate(item.route)}
    >
      <Icon size={16} strokeWidth={active ? 2.25 : 1.75} aria-hidden="true" />
      {item.label}
    </button>
  );
}

interface ShellProps {
  route: Route;
  onNavigate: (route: Route) => void;
  themeMode: ThemeMode;
  onThemeChange: (mode: ThemeMode) => void;
  email: string | null;
  children: ComponentChildren;
}

export function AppShell({ route, onNavigate, themeMode, onThemeChange, email, children }: ShellProps) {
  return (
    <div class="shell">
      <aside class="sidebar">
        <div class="sidebar-brand titlebar-drag" style={{ paddingLeft: isApple() ? 32 : 10 }}>
          <img class="brand-logo titlebar-no-drag" src={logoUrl} alt="" />
          <span class="headline-sm brand-name titlebar-no-drag">Morvex</span>
        </div>
        <nav class="sidebar-nav" aria-label="Main">
          {MAIN_ITEMS.map((item) => (
            <NavItem key={item.route} item={item} current={route} onNavigate={onNavigate} />
          ))}
          <div class="font-label nav-label">Account</div>
          <NavItem item={{ route: 'settings', label: 'Settings', icon: Settings }} current={route} onNavigate={onNavigate} />
          <LinkButton link="team" className="btn btn-ghost nav-link">
            <Users size={16} strokeWidth={1.75} aria-hidden="true" />
            Team
          </LinkButton>
          <LinkButton link="integrations" className="btn btn-ghost nav-link">
            <FolderKanban size={16} strokeWidth={1.75} aria-hidden="true" />
            Integrations
          </LinkButton>
        </nav>
        <div class="sidebar-foot">
          <div class="font-label">Appearance</div>
          <ThemeControl mode={themeMode} onChange={onThemeChange} />
          {email && (
            <div class="sidebar-account">
              <LinkButton
                link="support"
                className="btn btn-ghost mail-button"
                title={`Email ${SUPPORT_EMAIL}`}
                aria-label="Email support"
              >
                <Mail size={14} aria-hidden="true" />
              </LinkButton>
              <span class="body-sm sidebar-email" title={email}>
                {email}
              </span>
            </div>
          )}
        </div>
      </aside>
      <div class="page-column">
        <div class="page-drag titlebar-drag" />
        <main class="page-main">{children}</main>
      </div>
    </div>
  );
}

export function PreviewBanner() {
  return (
    <div class="preview-banner">
      UI preview in browser — vault, MCP, and auth need the desktop app (<code>`{DEV_COMMAND}`</code>).
    </div>
  );
}
