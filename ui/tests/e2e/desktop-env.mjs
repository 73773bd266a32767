// What the end-to-end run needs around the desktop window: the loopback
// stand-in of the maker's API, a stand-in browser registered as the URL
// handler, and answers to the native file dialogs.
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { mkdir, readFile, writeFile, chmod, mkdtemp } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { sleep } from './webdriver.mjs';

const run = promisify(execFile);

export async function startFakeApi(repoDir, workDir, args = []) {
  const portFile = join(workDir, 'fake-api.port');
  const proc = spawn('python3', [join(repoDir, 'tools/fake_api/server.py'), '--port', '0', '--port-file', portFile, ...args], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 100 && !existsSync(portFile); i++) await sleep(50);
  const port = Number(await readFile(portFile, 'utf8'));
  const base = `http://127.0.0.1:${port}`;
  const post = (path, body) =>
    fetch(base + path, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  return {
    base,
    config: (c) => post('/__fake/config', c),
    documents: (docs) => post('/__fake/documents', { documents: docs }),
    requests: async () => (await fetch(`${base}/__fake/requests`)).json(),
    stop: () => proc.kill('SIGTERM'),
  };
}

// Registers a stand-in browser for http(s) links in the private HOME. It
// notes every address it is given; a sign-in page is followed to its
// redirect and the morvex: callback is handed to the application, the way a
// real browser would after the user signs in.
export async function installFakeBrowser(home, workDir, appBinary) {
  const script = join(workDir, 'fake-browser.sh');
  const opened = join(workDir, 'opened-urls.txt');
  await writeFile(
    script,
    `#!/bin/sh
printf '%s\\n' "$1" >> '${opened}'
case "$1" in
  */auth/sign-in*)
    location=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
    printf 'redirect: %s\n' "$location" >> '${opened}.log'
    [ -n "$location" ] && '${appBinary}' "$location" >> '${opened}.log' 2>&1
    printf 'hand-over exit: %s\n' "$?" >> '${opened}.log'
    ;;
esac
exit 0
`,
  );
  await chmod(script, 0o755);
  const apps = join(home, '.local/share/applications');
  await mkdir(apps, { recursive: true });
  await writeFile(
    join(apps, 'morvex-test-browser.desktop'),
    `[Desktop Entry]
Type=Application
Name=Morvex Test Browser
Exec=${script} %u
NoDisplay=true
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
`,
  );
  const config = join(home, '.config');
  await mkdir(config, { recursive: true });
  await writeFile(
    join(config, 'mimeapps.list'),
    `[Default Applications]
x-scheme-handler/http=morvex-test-browser.desktop
x-scheme-handler/https=morvex-test-browser.desktop
x-scheme-handler/mailto=morvex-test-browser.desktop
`,
  );
  return {
    opened: async () => (existsSync(opened) ? (await readFile(opened, 'utf8')).split('\n').filter(Boolean) : []),
  };
}

async function xdotool(...args) {
  const { stdout } = await run('xdotool', args);
  return stdout.trim();
}

async function visibleWindows() {
  try {
    const ids = (await xdotool('search', '--onlyvisible', '--name', '.*')).split('\n').filter(Boolean);
    const named = [];
    for (const id of ids) {
      try {
        named.push({ id, name: await xdotool('getwindowname', id) });
      } catch {
        // gone meanwhile
      }
    }
    return named;
  } catch {
    return [];
  }
}

// Answers the next file dialog: waits for a window other than the main one,
// types the path into its location field and confirms.
export async function answerFileDialog(path, { mainTitle = 'Morvex', timeout = 20000 } = {}) {
  const end = Date.now() + timeout;
  let dialog;
  while (!dialog && Date.now() < end) {
    dialog = (await visibleWindows()).find((w) => w.name && w.name !== mainTitle);
    if (!dialog) await sleep(200);
  }
  if (!dialog) throw new Error('no file dialog appeared');
  await sleep(400);
  await xdotool('windowfocus', '--sync', dialog.id).catch(() => undefined);
  // Alt+Home leaves the Recent view, where the location bar only completes
  for (const key of ['alt+Home', 'ctrl+l']) {
    await xdotool('key', key);
    await sleep(300);
  }
  await xdotool('type', '--delay', '5', path);
  await sleep(500);
  await xdotool('key', 'Return');
  // a folder typed into the location goes into it first; confirm again if the dialog stays
  for (let i = 0; i < 20; i++) {
    await sleep(250);
    if (!(await visibleWindows()).some((w) => w.id === dialog.id)) return dialog.name;
    if (i === 4) await xdotool('key', 'Return').catch(() => undefined);
  }
  throw new Error(`file dialog "${dialog.name}" did not close`);
}

export async function makeWorkDir() {
  return mkdtemp(join(tmpdir(), 'morvex-e2e-'));
}
