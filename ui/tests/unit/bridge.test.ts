import { afterEach, describe, expect, it, vi } from 'vitest';
import * as bridge from '../../src/bridge';

function installPage(answer: (cmd: string, args: unknown) => Promise<unknown>) {
  const invoke = vi.fn(answer);
  const unregisterListener = vi.fn();
  const callbacks: ((e: unknown) => void)[] = [];
  vi.stubGlobal('window', {
    __MORVEX_BRIDGE__: {
      invoke,
      transformCallback: (fn: (e: unknown) => void) => callbacks.push(fn),
    },
    __MORVEX_EVENTS__: { unregisterListener },
  });
  return { invoke, unregisterListener, callbacks };
}

afterEach(() => vi.unstubAllGlobals());

describe('browser preview', () => {
  it('answers canned values without a page object', async () => {
    vi.stubGlobal('window', { open: vi.fn() });
    expect(bridge.isDesktop()).toBe(false);
    await expect(bridge.getVaultPath()).resolves.toBe('/preview/vault');
    await expect(bridge.getSession()).resolves.toMatchObject({ logged_in: true, user_id: 'preview' });
    await expect(bridge.searchVault('q', 'keyword')).resolves.toEqual([]);
    await expect(bridge.getAppVersion()).resolves.toBe('0.1.2-preview');
    await expect(bridge.logout()).resolves.toBeNull();
  });

  it('rejects the other commands with a script error naming the command', async () => {
    vi.stubGlobal('window', {});
    for (const [fn, name] of [
      [bridge.startLogin, 'start_login'],
      [bridge.pickVaultFolder, 'pick_vault_folder'],
      [bridge.cloudPullNow, 'cloud_pull_now'],
      [() => bridge.installMcpClient('cursor'), 'install_mcp_client'],
    ] as const) {
      const err = await fn().catch((e: unknown) => e);
      expect(err).toBeInstanceOf(Error);
      expect((err as Error).message).toBe(`Not available in browser preview (${name})`);
    }
  });

  it('opens web links in a new tab without calling the core', async () => {
    const open = vi.fn();
    vi.stubGlobal('window', { open });
    await bridge.openExternalUrl('https://morvex.io/help');
    expect(open).toHaveBeenCalledWith('https://morvex.io/help', '_blank', 'noopener,noreferrer');
  });
});

describe('desktop bridge', () => {
  it('passes arguments in camel case and rejections through unchanged', async () => {
    const page = installPage((cmd) => (cmd === 'delete_file' ? Promise.reject('Not signed in') : Promise.resolve(null)));
    await bridge.searchVault('term', 'semantic');
    expect(page.invoke).toHaveBeenLastCalledWith('search_vault', { query: 'term', mode: 'semantic', topK: 8 });
    await expect(bridge.deleteFile('f1', false)).rejects.toBe('Not signed in');
    expect(page.invoke).toHaveBeenLastCalledWith('delete_file', { fileId: 'f1', keepCloud: false });
    expect(bridge.failureText('Not signed in', 'Push failed')).toBe('Push failed');
    expect(bridge.failureText(new Error('Not available in browser preview (x)'), 'Push failed')).toBe(
      'Not available in browser preview (x)',
    );
  });

  it('sends onboarding answers with nulls and skipped false for missing ones', async () => {
    const page = installPage(() => Promise.resolve(null));
    await bridge.submitDesktopOnboarding({ ai_tools: ['Cursor'] });
    expect(page.invoke).toHaveBeenLastCalledWith('submit_desktop_onboarding', {
      reason: null,
      audience: null,
      aiTools: ['Cursor'],
      referralSource: null,
      skipped: false,
    });
    await bridge.submitDesktopOnboarding({ reason: 'Other', audience: 'Team', ai_tools: [], referral_source: 'YouTube', skipped: true });
    expect(page.invoke).toHaveBeenLastCalledWith('submit_desktop_onboarding', {
      reason: 'Other',
      audience: 'Team',
      aiTools: [],
      referralSource: 'YouTube',
      skipped: true,
    });
  });

  it('listens through the event plugin and unlistens by event id', async () => {
    const page = installPage((cmd) => Promise.resolve(cmd === 'plugin:event|listen' ? 42 : null));
    const seen: unknown[] = [];
    const unlisten = await bridge.listen<string>('desktop-auth-complete', (e) => seen.push(e.payload));
    expect(page.invoke).toHaveBeenCalledWith('plugin:event|listen', {
      event: 'desktop-auth-complete',
      target: { kind: 'Any' },
      handler: 1,
    });
    page.callbacks[0]({ event: 'desktop-auth-complete', id: 42, payload: 'hi' });
    expect(seen).toEqual(['hi']);
    unlisten();
    expect(page.unregisterListener).toHaveBeenCalledWith('desktop-auth-complete', 42);
    expect(page.invoke).toHaveBeenLastCalledWith('plugin:event|unlisten', { event: 'desktop-auth-complete', eventId: 42 });
  });
});
