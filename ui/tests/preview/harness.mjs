// Shared set-up of the browser tests: serves dist/ on the loopback address
// and drives Debian's Chromium through playwright-core.
import { createServer } from 'node:http';
import { readFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const uiDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const distDir = join(uiDir, 'dist');
export const shotsDir = process.env.MORVEX_UI_SHOTS || join(uiDir, 'test-output', 'screens');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
};

// Unknown paths get the page, as the desktop shell's asset server does.
export async function startServer() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error('dist/ is missing: run npm run build first');
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(distDir, path);
    if (!file.startsWith(distDir) || !existsSync(file) || path === '/') file = join(distDir, 'index.html');
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A stand-in for the desktop shell's page object: answers commands from a
// table the test controls and records every call.
function fakeCore(init) {
  const answers = new Map(Object.entries(init.answers || {}));
  const held = new Map();
  const callbacks = new Map();
  const listeners = [];
  let nextCallback = 1;
  let nextEvent = 1;
  window.__calls = [];
  window.__clipboard = [];
  window.__clipboardFails = false;
  const respond = (cmd, args) => {
    const entry = answers.get(cmd);
    if (entry === undefined) return Promise.reject(`no answer for ${cmd}`);
    if (entry.hold) {
      return new Promise((resolve, reject) => {
        const list = held.get(cmd) || [];
        list.push({ resolve, reject });
        held.set(cmd, list);
      });
    }
    if ('err' in entry) return Promise.reject(entry.err);
    if (entry.seq) return Promise.resolve(entry.seq.length > 1 ? entry.seq.shift() : entry.seq[0]);
    return Promise.resolve(entry.ok);
  };
  window.__core = {
    set(cmd, entry) {
      answers.set(cmd, entry);
    },
    heldList(cmd) {
      const list = held.get(cmd) || [];
      held.delete(cmd);
      return list;
    },
    release(cmd, entry) {
      const list = held.get(cmd) || [];
      held.delete(cmd);
      for (const p of list) ('err' in entry ? p.reject(entry.err) : p.resolve(entry.ok));
    },
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) callbacks.get(l.handler)?.({ event, id: l.id, payload });
    },
    listeners,
  };
  window.__MORVEX_BRIDGE__ = {
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      if (cmd === 'plugin:event|listen') {
        const id = nextEvent++;
        listeners.push({ event: args.event, handler: args.handler, id });
        return Promise.resolve(id);
      }
      if (cmd === 'plugin:event|unlisten') return Promise.resolve(null);
      return respond(cmd, args);
    },
  };
  window.__MORVEX_EVENTS__ = {
    unregisterListener(event, id) {
      const i = listeners.findIndex((l) => l.event === event && l.id === id);
      if (i >= 0) listeners.splice(i, 1);
    },
  };
  const clip = {
    writeText(text) {
      if (window.__clipboardFails) return Promise.reject(new Error('Write permission denied.'));
      window.__clipboard.push(text);
      return Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => clip, configurable: true });
}

// Opens the page. core: answers for the fake page object, or none for the
// plain browser preview. theme: a stored mode to start with.
export async function openPage(browser, url, { core, theme, colorScheme = 'light', viewport } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: viewport ?? { width: 1200, height: 800 } });
  // No network here: the web fonts fail fast and the system fonts take over.
  await context.route(/^https:\/\/fonts\./, (route) => route.abort());
  if (theme) await context.addInitScript((t) => localStorage.setItem('morvex-desktop-theme', t), theme);
  if (core) await context.addInitScript(fakeCore, { answers: core });
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && !/net::ERR|Failed to load resource/.test(m.text()) && errors.push(m.text()));
  await page.goto(url);
  return { page, context, errors };
}

export async function shot(page, name) {
  await mkdir(shotsDir, { recursive: true });
  await page.screenshot({ path: join(shotsDir, `${name}.png`), fullPage: true });
}

export const calls = (page, cmd) => page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);

// Answers of a signed-in user with a vault, for the fake core.
export function signedInCore(extra = {}) {
  return {
    get_session: { ok: { logged_in: true, email: 'ada@example.com', user_id: 'u1', expires_at: null } },
    get_vault_path: { ok: '/home/ada/Vault' },
    get_desktop_onboarding_done: { ok: true },
    list_files: { ok: [] },
    get_indexer_status: { ok: { idle: true, queue_depth: 0, active_file: null, indexed_count: 0, error_count: 0 } },
    get_app_version: { ok: '0.1.3' },
    get_mcp_install_status: {
      ok: { cursor_configured: false, claude_desktop_configured: false, cursor_path: '/x', claude_desktop_path: '/y' },
    },
    open_external_url: { ok: null },
    ...extra,
  };
}

export function fileRecord(id, name, status, extra = {}) {
  return {
    id,
    path: `/home/ada/Vault/${name}`,
    name,
    mime: null,
    size_bytes: 2048,
    status,
    error_message: null,
    chunk_count: 3,
    updated_at: 1700000000,
    ...extra,
  };
}
