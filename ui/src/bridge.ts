// The page's only way to the core: commands by name and two events.
// Inside the desktop window the shell injects a page object before any script
// runs; opened in an ordinary browser, the page answers from canned values.
import { PREVIEW_EMAIL, WEB_LINKS } from './config';

interface PageObject {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (value: any) => void, once?: boolean): number;
}

interface EventRegistry {
  unregisterListener(event: string, eventId: number): void;
}

declare global {
  interface Window {
    __MORVEX_BRIDGE__?: PageObject;
    __MORVEX_EVENTS__?: EventRegistry;
  }
}

export interface SessionStatus {
  logged_in: boolean;
  email: string | null;
  user_id?: string | null;
}

export interface FileRecord {
  id: string;
  path: string;
  name: string;
  mime: string | null;
  size_bytes: number;
  status: string;
  error_message: string | null;
  chunk_count: number;
  updated_at: number;
}

export interface IndexerStatus {
  idle: boolean;
  queue_depth: number;
  active_file: string | null;
  indexed_count: number;
  error_count: number;
}

export interface SearchHit {
  file_id: string;
  file_name: string;
  chunk_index: number;
  content: string;
  score: number;
  heading_path: string | null;
}

export interface McpLaunchEntry {
  command: string;
  args: string[];
  env: Record<string, string>;
}

export interface McpInstallStatus {
  cursor_configured: boolean;
  claude_desktop_configured: boolean;
  cursor_path: string;
  claude_desktop_path: string;
}

export interface UpdateInfo {
  current_version: string;
  latest_version: string;
  update_available: boolean;
  notes: string;
  download_url: string;
}

export interface OnboardingAnswers {
  reason?: string | null;
  audience?: string | null;
  ai_tools: string[];
  referral_source?: string | null;
  skipped?: boolean;
}

export interface AppEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export function isDesktop(): boolean {
  return typeof window !== 'undefined' && window.__MORVEX_BRIDGE__ !== undefined;
}

export function previewError(cmd: string): Error {
  return new Error(`Not available in browser preview (${cmd})`);
}

export function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const page = typeof window !== 'undefined' ? window.__MORVEX_BRIDGE__ : undefined;
  if (!page) return Promise.reject(previewError(cmd));
  return page.invoke(cmd, args ?? {}) as Promise<T>;
}

// Answers a canned value in the browser preview, calls the core otherwise.
function call<T>(cmd: string, args: Record<string, unknown> | undefined, canned?: () => T): Promise<T> {
  if (!isDesktop() && canned) return Promise.resolve(canned());
  return invoke<T>(cmd, args);
}

export const getSession = () =>
  call<SessionStatus>('get_session', undefined, () => ({ email: PREVIEW_EMAIL, logged_in: true, user_id: 'preview' }));
export const startLogin = () => call<string>('start_login', undefined);
export const logout = () => call<null>('logout', undefined, () => null);
export const pickVaultFolder = () => call<string | null>('pick_vault_folder', undefined);
export const getVaultPath = () => call<string | null>('get_vault_path', undefined, () => '/preview/vault');
export const listFiles = () => call<FileRecord[]>('list_files', undefined, () => []);
export const deleteFile = (fileId: string, keepCloud: boolean) => call<null>('delete_file', { fileId, keepCloud });
export const reindexFile = (fileId: string) => call<null>('reindex_file', { fileId });
export const searchVault = (query: string, mode: string, topK = 8) =>
  call<SearchHit[]>('search_vault', { query, mode, topK }, () => []);
export const getIndexerStatus = () =>
  call<IndexerStatus>('get_indexer_status', undefined, () => ({
    idle: true,
    queue_depth: 0,
    active_file: null,
    indexed_count: 0,
    error_count: 0,
  }));
export const getMcpConfig = () =>
  call<McpLaunchEntry>('get_mcp_config', undefined, () => ({
    command: '/Applications/Morvex.app/Contents/MacOS/morvex-desktop',
    args: ['--mcp'],
    env: {},
  }));
export const openExternalUrl = (url: string) =>
  call<null>('open_external_url', { url }, () => {
    window.open(url, '_blank', 'noopener,noreferrer');
    return null;
  });
export const getAppVersion = () => call<string>('get_app_version', undefined, () => '0.1.2-preview');
export const checkForUpdates = () =>
  call<UpdateInfo>('check_for_updates', undefined, () => ({
    current_version: '0.1.2',
    latest_version: '0.1.2',
    update_available: false,
    notes: 'You are on the latest Morvex Desktop version.',
    download_url: WEB_LINKS.download,
  }));
export const addFilesFromPicker = () => call<number>('add_files_from_picker', undefined);
export const cloudSyncNow = () => call<null>('cloud_sync_now', undefined);
export const cloudPullNow = () => call<number>('cloud_pull_now', undefined);
export const installMcpClient = (client: string) => call<string>('install_mcp_client', { client });
export const getMcpInstallStatus = () =>
  call<McpInstallStatus>('get_mcp_install_status', undefined, () => ({
    cursor_configured: false,
    claude_desktop_configured: false,
    cursor_path: '~/.cursor/mcp.json',
    claude_desktop_path: '~/Library/Application Support/Claude/claude_desktop_config.json',
  }));
export const submitDesktopOnboarding = (answers: OnboardingAnswers) =>
  call<null>('submit_desktop_onboarding', {
    reason: answers.reason ?? null,
    audience: answers.audience ?? null,
    aiTools: answers.ai_tools,
    referralSource: answers.referral_source ?? null,
    skipped: answers.skipped ?? false,
  });
export const getDesktopOnboardingDone = () => call<boolean>('get_desktop_onboarding_done', undefined, () => true);

export type Unlisten = () => void;

// Subscribes to a core event; the promise settles once the core has handed
// out the listener's id.
export async function listen<T>(event: string, handler: (e: AppEvent<T>) => void): Promise<Unlisten> {
  const page = window.__MORVEX_BRIDGE__;
  if (!page) throw previewError('plugin:event|listen');
  const callbackId = page.transformCallback(handler);
  const eventId = (await page.invoke('plugin:event|listen', {
    event,
    target: { kind: 'Any' },
    handler: callbackId,
  })) as number;
  return () => {
    window.__MORVEX_EVENTS__?.unregisterListener(event, eventId);
    void page.invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
  };
}

// A rejection's text is shown only when it is a script error (the preview's);
// the core's own plain-text failures give way to the screen's fixed text.
export function failureText(err: unknown, fallback: string): string {
  return err instanceof Error ? err.message : fallback;
}
