// The page in the real desktop window, driven through WebKitWebDriver, from
// the first start to a searched vault and back to sign-out. Runs under
// scripts/with-test-session.sh (private HOME, Xvfb, session bus, keyring).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, sleep, startDriver } from './webdriver.mjs';
import { answerFileDialog, installFakeBrowser, makeWorkDir, startFakeApi } from './desktop-env.mjs';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const repoDir = resolve(uiDir, '..');
const binary = process.env.MORVEX_EXECUTABLE || join(repoDir, 'build', 'morvex-desktop');
const shots = process.env.MORVEX_UI_SHOTS || join(uiDir, 'test-output', 'screens');
// A HOME of the run's own: a user's settings from an earlier run (the
// onboarding answered, a vault chosen) would change the flow.
let home;

let api;
let driver;
let s;
let work;
let vault;
let browser;

// WebKit ends a WebDriver session when the page's web process dies. The app
// reloads its page then, but the flow can only go on in a new session.
const webProcessEnded = (log) => /the web process of window main (crashed|exceeded|was ended|ended)/.test(log);
let crashRetries = 0;
const appEnv = () => ({ ...process.env, HOME: home, MORVEX_API_URL: api.base });
const newSession = async () => {
  await driver.stopAndWait();
  driver = await startDriver(appEnv());
  s = await Session.create(driver, binary, ['--automation']);
  await s.waitFor('the page', () => s.execute('return document.readyState === "complete" && !!document.querySelector("#root > *")'), { timeout: 30000 });
};

// One flow: once a step fails, the steps after it have nothing to stand on.
let broken = null;
const step = (name, fn) =>
  it(name, async (t) => {
    if (broken) return t.skip(`after the failure of "${broken}"`);
    try {
      const logBefore = driver.log().length;
      try {
        await fn();
      } catch (e) {
        // Once per run: a web process that dies again is a fault to report.
        if (crashRetries > 0 || !webProcessEnded(driver.log().slice(logBefore))) throw e;
        crashRetries += 1;
        console.error(`[e2e] "${name}" failed after the page's web process ended (${e.message}); the app's output:\n${driver.log().slice(logBefore).slice(-2000)}\n[e2e] running the step again in a new session`);
        await newSession();
        await fn();
      }
    } catch (e) {
      broken = name;
      const paths = (await api.requests().catch(() => [])).map((r) => `${r.method} ${r.path}`);
      console.error(`[e2e] API requests so far: ${paths.join(', ')}`);
      console.error(`[e2e] driver and application output:\n${driver.log().slice(-4000)}`);
      await shot(`failed-${name.replace(/[^a-z]+/gi, '-')}`).catch(() => undefined);
      throw e;
    }
  });

// a moment for the window to draw what the page just changed
const shot = async (name) => {
  await sleep(400);
  return s.screenshot(join(shots, `e2e-${name}.png`));
};
const nav = async (label) => {
  await s.click('nav .nav-item', label);
  await s.waitFor(`${label} screen`, async () => (await s.text('main h1')) === label);
};
const setTheme = async (label) => {
  await s.click('.sidebar .theme-segment button', label);
  await sleep(250);
};
const themeNow = () => s.execute('return document.documentElement.dataset.theme');

describe('desktop window', { timeout: 600000 }, () => {
  before(async () => {
    assert.ok(existsSync(binary), `no executable at ${binary}`);
    assert.ok(process.env.DISPLAY, 'needs a display: run under scripts/with-test-session.sh');
    assert.ok(process.env.HOME?.startsWith('/tmp/'), 'needs the private HOME of scripts/with-test-session.sh');
    work = await makeWorkDir();
    home = join(work, 'home');
    await mkdir(home);
    vault = join(work, 'Vault');
    await mkdir(vault, { recursive: true });
    await mkdir(join(work, 'incoming'), { recursive: true });
    await writeFile(
      join(work, 'incoming', 'turbine-notes.md'),
      '# Turbine notes\n\nThe zephyr turbine manual explains blade pitch control in gusty weather.\n\n## Maintenance\n\nGrease the yaw bearing every spring.\n',
    );
    await writeFile(join(work, 'incoming', 'garden.txt'), 'Tomatoes need plenty of sun and steady watering.\n');
    api = await startFakeApi(repoDir, work, ['--auto-sign-in', '--email', 'ada@example.com', '--user-id', 'user-ada']);
    browser = await installFakeBrowser(home, work, binary);
    driver = await startDriver(appEnv());
    s = await Session.create(driver, binary, ['--automation']);
  });

  after(async () => {
    await s?.close();
    driver?.stop();
    api?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  step('starts on the sign-in step', async () => {
    await s.waitText('Sign in or create an account', { timeout: 30000 });
    assert.equal(await s.execute('return document.title'), 'Morvex Desktop');
    await shot('onboarding-auth-light');
  });

  step('signs in through the browser and the deep link', async () => {
    await s.click('.step-card button', 'Log in / Sign up');
    await s.waitText('Why Morvex?', { timeout: 30000 });
    const opened = await browser.opened();
    assert.ok(opened.some((u) => u.startsWith(`${api.base}/auth/sign-in?desktop=1&state=`)), opened.join('\n'));
  });

  step('answers the onboarding questions', async () => {
    await s.click('.option-button', 'Build faster with AI coding tools');
    await s.click('.step-card button', 'Continue');
    await s.waitText('Your AI stack');
    await s.click('.option-button', 'Cursor');
    await s.click('.option-button', 'Claude Code');
    await s.click('.step-card button', 'Continue');
    await s.waitText('Who are you?');
    await s.click('.option-button', 'Individual');
    await s.click('.step-card button', 'Continue');
    await s.waitText('How did you find us?');
    await s.click('.option-button', 'Friend or colleague');
    await s.click('.step-card button', 'Continue');
    await s.waitText('Choose light or dark mode.');
    const sent = (await api.requests()).filter((r) => r.path === '/api/onboarding');
    assert.equal(sent.length, 1);
    const body = JSON.parse(sent[0].body);
    assert.deepEqual(body.ai_tools, ['Cursor', 'Claude Code']);
    assert.equal(body.reason, 'Build faster with AI coding tools');
    assert.equal(body.referral_source, 'Friend or colleague');
    assert.equal(body.skipped, false);
  });

  step('switches the theme on the appearance step', async () => {
    await s.click('.step-card .theme-segment button', 'Dark');
    await s.waitFor('dark theme', async () => (await themeNow()) === 'dark');
    await shot('onboarding-theme-dark');
    await s.click('.step-card .theme-segment button', 'Light');
    await s.waitFor('light theme', async () => (await themeNow()) === 'light');
    await s.click('.step-card button', 'Continue');
    await s.waitText('Choose vault folder');
  });

  step('chooses the vault folder through the dialog', async () => {
    await s.click('.step-card button', 'Choose folder');
    await answerFileDialog(vault);
    await s.waitFor('Dashboard', async () => (await s.text('main h1')) === 'Dashboard', { timeout: 20000 });
    await s.waitText(vault);
    await shot('dashboard-light');
  });

  step('adds a file on Upload and follows it to Indexed without leaving the screen', async () => {
    await nav('Upload');
    await s.click('.drop-card');
    await s.find('.progress-panel');
    await answerFileDialog(join(work, 'incoming', 'turbine-notes.md'));
    await s.find('[data-file="turbine-notes.md"]', null, { timeout: 30000 });
    await shot('upload-adding-light');
    await s.waitFor(
      'turbine-notes.md indexed',
      async () => (await s.text('[data-file="turbine-notes.md"] .badge')) === 'Indexed',
      { timeout: 90000, interval: 250 },
    );
    await s.find('[data-file="turbine-notes.md"] .ask-block button', 'Copy ask prompt');
    assert.ok(existsSync(join(vault, 'turbine-notes.md')), 'the file was copied into the vault');
    // the panel goes once the indexer is idle again
    await s.waitFor('panel hidden', () => s.execute(`return !document.querySelector('.progress-panel')`), { timeout: 60000 });
    await shot('upload-light');
  });

  step('adds a file on the Dashboard and its counts follow the indexing', async () => {
    await nav('Dashboard');
    const count = (label) => s.text(`[data-count="${label}"]`);
    await s.waitFor('first count', async () => (await count('Indexed')) === '1');
    await s.click('.two-columns .button-row button', 'Add files');
    await answerFileDialog(join(work, 'incoming', 'garden.txt'));
    await s.waitFor('garden.txt counted as indexed', async () => (await count('Indexed')) === '2', {
      timeout: 90000,
      interval: 250,
    });
    assert.equal(await count('Documents'), '2');
    assert.equal(await count('Processing'), '0');
    assert.equal(await s.text('main h1'), 'Dashboard');
  });

  step('searches by keyword, by meaning and by name', async () => {
    await nav('Search');
    await s.type('.search-input', 'garden');
    await s.waitText('1 file in your vault');
    await s.execute(`const sel = document.querySelector('.search-select'); sel.value = 'keyword'; sel.dispatchEvent(new Event('change', { bubbles: true }));`);
    await s.type('.search-input', 'zephyr turbine');
    await s.click('main button[type="submit"]', 'Search');
    await s.waitFor('keyword hit', async () => (await s.execute(`return [...document.querySelectorAll('.hit-name')].map((e) => e.textContent)`)).includes('turbine-notes.md'), { timeout: 20000 });
    assert.equal(await s.text('.hit-score'), '1.000');
    await shot('search-keyword-light');
    await s.execute(`const sel = document.querySelector('.search-select'); sel.value = 'semantic'; sel.dispatchEvent(new Event('change', { bubbles: true }));`);
    await s.type('.search-input', 'watering tomatoes');
    await s.click('main button[type="submit"]', 'Search');
    await s.waitFor('semantic hits', () => s.execute(`return document.querySelectorAll('.result-card').length > 0`), { timeout: 20000 });
  });

  step('installs the MCP server for Cursor and copies the manual config', async () => {
    await nav('Connections');
    await s.click('[data-client="cursor"]');
    await s.find('[data-client="cursor"] .configured-mark', null, { timeout: 20000 });
    const config = JSON.parse(await readFile(join(home, '.cursor', 'mcp.json'), 'utf8'));
    assert.deepEqual(config.mcpServers.morvex.args, ['--mcp']);
    await s.click('.section-card button', 'Copy MCP config');
    const text = await s.waitFor('config text', () => s.text('pre.config-block'));
    assert.equal(text.split('\n').length, 11);
    assert.equal(JSON.parse(text).mcpServers.morvex.command, config.mcpServers.morvex.command);
    await s.waitText('Copied!');
    await shot('connections-light');
  });

  step('pushes and pulls from the cloud', async () => {
    await nav('Settings');
    await s.click('.settings button', 'Upload local → cloud');
    await s.waitText('Local file list pushed to cloud backup.', { timeout: 20000 });
    assert.ok((await api.requests()).some((r) => r.path === '/api/desktop/sync/push'));
    await api.documents([{ id: 'doc-1', title: 'Cloud plan' }]);
    await s.click('.settings button', 'Download cloud → local');
    await s.waitText('Downloaded 1 cloud document(s) into your vault (From Cloud folder).', { timeout: 20000 });
  });

  step('shows the update dialog', async () => {
    await api.config({ latest_version: '0.2.0', notes: 'Faster search.' });
    await s.click('.settings button', 'Check for updates');
    await s.waitText('Update available', { timeout: 20000 });
    await s.waitText('Faster search.');
    await shot('update-dialog-light');
    await s.click('.modal-card button', 'Close');
  });

  step('takes every screen in both themes', async () => {
    for (const theme of ['Light', 'Dark']) {
      await setTheme(theme);
      for (const label of ['Dashboard', 'Upload', 'Connections', 'Search', 'Settings']) {
        await nav(label);
        await sleep(300);
        await shot(`${label.toLowerCase()}-${theme.toLowerCase()}`);
      }
    }
    await setTheme('Light');
  });

  step('signs out back to onboarding', async () => {
    await nav('Settings');
    await setTheme('Dark');
    await s.click('.settings button', 'Sign out');
    await s.waitText('Sign in or create an account', { timeout: 20000 });
    assert.equal(await themeNow(), 'dark');
    await shot('onboarding-auth-dark');
  });
});
