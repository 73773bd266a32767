// The page opened in an ordinary browser: preview banner, canned answers,
// preview errors, theme switching, and a screenshot of every screen.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, shot, startServer } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const SCREENS = [
  ['Dashboard', 'dashboard'],
  ['Upload', 'upload'],
  ['Connections', 'connections'],
  ['Search', 'search'],
  ['Settings', 'settings'],
];

async function nav(page, label) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
}

describe('browser preview', () => {
  it('shows the banner and the shell on the Dashboard with the preview address', async () => {
    const { page, context, errors } = await openPage(browser, server.url);
    const banner = page.locator('.preview-banner');
    await banner.waitFor();
    assert.match(
      await banner.innerText(),
      /^UI preview in browser — vault, MCP, and auth need the desktop app \(`.+`\)\.$/,
    );
    await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
    assert.equal(await page.locator('.sidebar-email').innerText(), 'preview@morvex.io');
    assert.equal(await page.locator('.sidebar-email').getAttribute('title'), 'preview@morvex.io');
    // the poller's canned vault path
    await page.getByText('/preview/vault').waitFor();
    assert.equal(await page.locator('[data-count="Documents"]').innerText(), '0');
    assert.equal(await page.title(), 'Morvex Desktop');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('answers canned values and shows preview errors where screens show messages', async () => {
    const { page, context } = await openPage(browser, server.url);
    await nav(page, 'Connections');
    await page.getByRole('button', { name: 'Connect to Cursor' }).click();
    await page.getByText('Not available in browser preview (install_mcp_client)').waitFor();
    await page.getByRole('button', { name: 'Copy MCP config' }).click();
    const config = await page.locator('pre.config-block').innerText();
    assert.equal(JSON.parse(config).mcpServers.morvex.command, '/Applications/Morvex.app/Contents/MacOS/morvex-desktop');

    await nav(page, 'Settings');
    await page.getByText('Version 0.1.2-preview').waitFor();
    assert.equal(await page.locator('.settings-email').innerText(), 'preview@morvex.io');
    await page.getByRole('button', { name: 'Upload local → cloud' }).click();
    await page.getByText('Not available in browser preview (cloud_sync_now)').waitFor();
    await page.getByRole('button', { name: 'Download cloud → local' }).click();
    await page.getByText('Not available in browser preview (cloud_pull_now)').waitFor();

    await page.getByRole('button', { name: 'Check for updates' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('heading', { name: "You're up to date" }).waitFor();
    assert.match(await dialog.innerText(), /Current version 0\.1\.2 · Latest 0\.1\.2 — you're up to date/);
    await dialog.getByText('You are on the latest Morvex Desktop version.').waitFor();
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.getByRole('dialog').count(), 0);

    await nav(page, 'Search');
    await page.getByRole('combobox', { name: 'Search mode' }).selectOption('keyword');
    await page.getByRole('textbox', { name: 'Query' }).fill('anything');
    await page.getByRole('main').getByRole('button', { name: 'Search', exact: true }).click();
    await page.getByText('No content matches. Try By name, or wait for indexing to finish.').waitFor();
    await context.close();
  });

  it('switches, stores and follows the theme', async () => {
    const { page, context } = await openPage(browser, server.url, { theme: 'purple' });
    await page.locator('.sidebar').waitFor();
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const stored = () => page.evaluate(() => localStorage.getItem('morvex-desktop-theme'));
    assert.equal(await stored(), 'system');
    assert.equal(await theme(), 'light');
    const segment = page.locator('.sidebar .theme-segment');
    await segment.getByRole('button', { name: 'Dark' }).click();
    assert.equal(await theme(), 'dark');
    assert.equal(await stored(), 'dark');
    assert.equal(await segment.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), 'dark');
    // a fixed mode ignores the system
    await page.emulateMedia({ colorScheme: 'light' });
    assert.equal(await theme(), 'dark');
    await segment.getByRole('button', { name: 'Auto' }).click();
    assert.equal(await theme(), 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await segment.getByRole('button', { name: 'Light' }).click();
    await page.emulateMedia({ colorScheme: 'dark' });
    assert.equal(await theme(), 'light');
    await context.close();
  });

  it('applies a stored dark theme before the first drawing', async () => {
    const browserContext = await browser.newContext({ colorScheme: 'light' });
    await browserContext.route(/^https:\/\/fonts\./, (route) => route.abort());
    await browserContext.addInitScript(() => {
      localStorage.setItem('morvex-desktop-theme', 'dark');
      // note the theme at the moment the root gets its first content
      new MutationObserver((_, observer) => {
        const root = document.getElementById('root');
        if (root && root.firstChild) {
          window.__themeAtFirstDraw = document.documentElement.dataset.theme ?? 'none';
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await browserContext.newPage();
    await page.goto(server.url);
    await page.locator('.sidebar').waitFor();
    assert.equal(await page.evaluate(() => window.__themeAtFirstDraw), 'dark');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 19, 26)');
    await browserContext.close();
  });

  for (const scheme of ['light', 'dark']) {
    it(`takes a screenshot of every screen (${scheme})`, async () => {
      const { page, context, errors } = await openPage(browser, server.url, { theme: scheme });
      await page.locator('.sidebar').waitFor();
      for (const [label, name] of SCREENS) {
        await nav(page, label);
        await page.waitForTimeout(150);
        // nothing may stick out sideways
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${label} overflows by ${overflow}px`);
        await shot(page, `preview-${name}-${scheme}`);
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }
});
