// A small W3C WebDriver client for WebKitWebDriver, enough to drive the
// desktop window: sessions, scripts, element clicks, keys, screenshots.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { writeFile, mkdir } from 'node:fs/promises';
import { dirname } from 'node:path';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startDriver(env) {
  const port = await freePort();
  // A process group of its own: the application the driver starts joins it,
  // so one signal ends both even when the window outlives its session.
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let log = '';
  proc.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  return {
    base,
    log: () => log,
    stop: () => {
      try {
        process.kill(-proc.pid, 'SIGTERM');
      } catch {
        // already gone
      }
    },
    // Ends the driver and the application it started, and waits until both
    // are gone: a new application would otherwise hand over to the old one.
    stopAndWait: async () => {
      const alive = () => {
        try {
          process.kill(-proc.pid, 0);
          return true;
        } catch {
          return false;
        }
      };
      try {
        process.kill(-proc.pid, 'SIGTERM');
      } catch {
        return;
      }
      for (let i = 0; i < 100 && alive(); i++) await sleep(100);
      if (alive()) process.kill(-proc.pid, 'SIGKILL');
      for (let i = 0; i < 50 && alive(); i++) await sleep(100);
    },
  };
}

async function call(base, method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = await res.json().catch(() => ({}));
  if (!res.ok || (json.value && json.value.error)) {
    const v = json.value || {};
    throw new Error(`WebDriver ${method} ${path}: ${v.error || res.status} ${v.message || ''}`);
  }
  return json.value;
}

export class Session {
  static async create(driver, binary, args) {
    const value = await call(driver.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(driver.base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  cmd(method, path, body) {
    return call(this.base, method, `/session/${this.id}${path}`, body);
  }

  execute(script, ...args) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // The script gets a `done` callback as its last argument.
  executeAsync(script, ...args) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  async waitFor(what, fn, { timeout = 15000, interval = 100 } = {}) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        last = await fn();
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(interval);
    }
    throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
  }

  // Waits for an element matching the CSS selector whose text matches.
  async find(selector, text, opts) {
    const el = await this.waitFor(
      `${selector}${text ? ` "${text}"` : ''}`,
      () =>
        this.execute(
          `const [sel, text] = arguments;
           const all = [...document.querySelectorAll(sel)];
           return all.find((e) => text == null || e.textContent.trim() === text) || null;`,
          selector,
          text ?? null,
        ),
      opts,
    );
    return el[ELEMENT];
  }

  async click(selector, text, opts) {
    const id = await this.find(selector, text, opts);
    await this.cmd('POST', `/element/${id}/click`, {});
  }

  async type(selector, value) {
    const id = await this.find(selector);
    await this.cmd('POST', `/element/${id}/clear`, {});
    await this.cmd('POST', `/element/${id}/value`, { text: value });
  }

  text(selector) {
    return this.execute(`const e = document.querySelector(arguments[0]); return e ? e.innerText : null;`, selector);
  }

  bodyText() {
    return this.execute('return document.body.innerText');
  }

  async waitText(text, opts) {
    return this.waitFor(`text "${text}"`, async () => (await this.bodyText()).includes(text), opts);
  }

  async screenshot(path) {
    const b64 = await this.cmd('GET', '/screenshot');
    await mkdir(dirname(path), { recursive: true });
    await writeFile(path, Buffer.from(b64, 'base64'));
  }

  async close() {
    try {
      await this.cmd('DELETE', '');
    } catch {
      // the window may already be gone
    }
  }
}
