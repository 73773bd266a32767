// The page with a stand-in for the shell's page object: the root's choices,
// the onboarding steps, the screens' states, timers and failure rules.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, fileRecord, launch, openPage, shot, signedInCore, startServer } from './harness.mjs';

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

const h1 = (page, name) => page.getByRole('heading', { level: 1, name }).waitFor();
const nav = async (page, label) => {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
  await h1(page, label);
};
const stepOf = (page) => page.locator('.step-card').getAttribute('data-step');
const waitStep = (page, step) => page.locator(`.step-card[data-step="${step}"]`).waitFor();
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__core.emit(e, p), [event, payload]);
const setAnswer = (page, cmd, entry) => page.evaluate(([c, e]) => window.__core.set(c, e), [cmd, entry]);
const release = (page, cmd, entry) => page.evaluate(([c, e]) => window.__core.release(c, e), [cmd, entry]);
const clipboard = (page) => page.evaluate(() => window.__clipboard);

describe('root', () => {
  it('shows onboarding when signed in and done but without a vault folder', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_vault_path: { ok: null } }),
    });
    await waitStep(page, 'vault');
    assert.equal(await page.locator('.preview-banner').count(), 0);
    await context.close();
  });

  it('leaves onboarding showing when the first session check fails', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_session: { err: 'boom' } }),
    });
    await page.getByText('Welcome to Morvex').waitFor();
    assert.equal(await stepOf(page), 'auth');
    await context.close();
  });

  it('brings the Dashboard on a sign-in event, logs sign-in errors only, keeps listening across sign-out and drops the listeners with the page', async () => {
    const { page, context } = await openPage(browser, server.url, { core: signedInCore({ logout: { ok: null } }) });
    await h1(page, 'Dashboard');
    const listeners = () => page.evaluate(() => window.__core.listeners.map((l) => [l.event, l.id]).sort());
    await page.waitForFunction(() => window.__core.listeners.length === 2);
    const registered = await listeners();
    assert.deepEqual(registered.map(([e]) => e), ['desktop-auth-complete', 'desktop-auth-error']);
    await nav(page, 'Search');
    const consoleLines = [];
    page.on('console', (m) => consoleLines.push(m.text()));
    await emit(page, 'desktop-auth-error', 'state mismatch');
    await page.waitForTimeout(100);
    assert.ok(consoleLines.some((l) => l.includes('Desktop auth error:') && l.includes('state mismatch')));
    await h1(page, 'Search');
    await emit(page, 'desktop-auth-complete', null);
    await h1(page, 'Dashboard');

    // Sign-out leads to onboarding, whose browser sign-in still needs the event.
    await nav(page, 'Settings');
    await setAnswer(page, 'get_session', { ok: { logged_in: false, email: null } });
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Welcome to Morvex').waitFor();
    // the onboarding screen adds its own listener beside the root's two
    await page.waitForFunction(() => window.__core.listeners.length === 3);
    const during = await listeners();
    for (const l of registered) assert.ok(during.some((d) => d[0] === l[0] && d[1] === l[1]), `root listener ${l} kept`);
    assert.equal((await calls(page, 'plugin:event|unlisten')).length, 0);
    await setAnswer(page, 'get_session', { ok: { logged_in: true, email: 'ada@example.com', user_id: 'u1' } });
    await emit(page, 'desktop-auth-complete', null);
    await h1(page, 'Dashboard');
    // leaving onboarding drops its listener, page-side and in the core
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'plugin:event|unlisten').length === 1);
    assert.deepEqual(await listeners(), registered);

    // The page going away removes both, on the page and in the core.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide', { persisted: false })));
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'plugin:event|unlisten').length === 3);
    assert.deepEqual(await listeners(), []);
    const unlistened = (await calls(page, 'plugin:event|unlisten')).slice(1).map((c) => [c.args.event, c.args.eventId]);
    assert.deepEqual(unlistened.sort(), registered);
    assert.equal(await page.locator('#root').innerHTML(), '');
    await context.close();
  });

  it('shows no email row when the session has none', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_session: { ok: { logged_in: true, email: null, user_id: 'u1' } } }),
    });
    await h1(page, 'Dashboard');
    assert.equal(await page.locator('.sidebar-account').count(), 0);
    assert.equal(await page.locator('.sidebar-foot .theme-segment').count(), 1);
    await context.close();
  });
});

describe('onboarding', () => {
  it('walks a new user from sign-in to the vault folder', async () => {
    const core = signedInCore({
      get_session: { ok: { logged_in: false, email: null } },
      get_vault_path: { ok: null },
      get_desktop_onboarding_done: { ok: false },
      start_login: { err: 'could not open browser' },
      submit_desktop_onboarding: { err: 'Not signed in' },
      pick_vault_folder: { ok: null },
    });
    const { page, context } = await openPage(browser, server.url, { core, theme: 'light' });
    await waitStep(page, 'auth');
    await shot(page, 'desktop-onboarding-auth-light');
    await page.getByRole('button', { name: 'Log in / Sign up' }).click();
    await page.getByText('Sign-in failed').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Log in / Sign up' }).isEnabled(), true);

    // the browser sign-in completes
    await setAnswer(page, 'get_session', { ok: { logged_in: true, email: 'ada@example.com' } });
    await emit(page, 'desktop-auth-complete', null);
    await waitStep(page, 'reason');
    const dots = page.locator('.progress-dot');
    assert.equal(await dots.count(), 7);
    assert.equal(await page.locator('.progress-dot.reached').count(), 2);
    assert.equal(await dots.nth(1).evaluate((e) => e.getBoundingClientRect().width), 28);
    assert.equal(await dots.nth(0).evaluate((e) => e.getBoundingClientRect().width), 10);
    // the error line stays until the next sign-in, submission or folder choice
    await page.getByText('Sign-in failed').waitFor();

    const cont = page.getByRole('button', { name: 'Continue', exact: true });
    assert.equal(await cont.isEnabled(), false);
    await page.getByRole('button', { name: 'Share knowledge across a team' }).click();
    await cont.click();
    await waitStep(page, 'tools');
    for (const t of ['Gemini', 'Cursor', 'Gemini']) await page.getByRole('button', { name: t, exact: true }).click();
    assert.equal(await page.getByRole('button', { name: 'Cursor', exact: true }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByRole('button', { name: 'Gemini', exact: true }).getAttribute('aria-pressed'), 'false');
    await page.getByRole('button', { name: 'Claude Code', exact: true }).click();
    await cont.click();
    await waitStep(page, 'audience');
    await page.getByRole('button', { name: 'Team', exact: true }).click();
    await cont.click();
    await waitStep(page, 'referral');
    await page.getByRole('button', { name: 'Product Hunt' }).click();
    await cont.click();
    // a failed submission shows nothing and moves on
    await waitStep(page, 'theme');
    assert.equal(await page.getByText('Not signed in').count(), 0);
    const submitted = await calls(page, 'submit_desktop_onboarding');
    assert.deepEqual(submitted.map((c) => c.args), [
      {
        reason: 'Share knowledge across a team',
        audience: 'Team',
        aiTools: ['Cursor', 'Claude Code'],
        referralSource: 'Product Hunt',
        skipped: false,
      },
    ]);
    // back and on again submits a second time
    await page.getByRole('button', { name: 'Back' }).click();
    await waitStep(page, 'referral');
    await cont.click();
    await waitStep(page, 'theme');
    assert.equal((await calls(page, 'submit_desktop_onboarding')).length, 2);

    await page.locator('.step-card').getByRole('button', { name: 'Dark' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    assert.equal(await stepOf(page), 'theme');
    await shot(page, 'desktop-onboarding-theme-dark');
    await cont.click();
    await waitStep(page, 'vault');

    // a cancelled dialog changes nothing
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'pick_vault_folder'));
    await page.getByRole('button', { name: 'Choose folder' }).waitFor({ state: 'visible' });
    assert.equal(await stepOf(page), 'vault');
    assert.equal(await page.locator('.step-error').count(), 0);
    // a plain-text failure shows the fixed text
    await setAnswer(page, 'pick_vault_folder', { err: 'Sign in first' });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.getByText('Could not select folder').waitFor();
    // a chosen folder ends onboarding
    await setAnswer(page, 'pick_vault_folder', { ok: '/home/ada/Vault' });
    await setAnswer(page, 'get_vault_path', { ok: '/home/ada/Vault' });
    await setAnswer(page, 'get_desktop_onboarding_done', { ok: true });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await h1(page, 'Dashboard');
    await context.close();
  });

  it('draws the first step in the dark theme', async () => {
    const { page, context, errors } = await openPage(browser, server.url, {
      core: signedInCore({ get_session: { ok: { logged_in: false, email: null } } }),
      theme: 'dark',
    });
    await waitStep(page, 'auth');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(18, 19, 26)');
    await shot(page, 'desktop-onboarding-auth-dark');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('starts at the vault step for a user who answered before, and Back leads through theme to referral', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_vault_path: { ok: '' } }),
    });
    await waitStep(page, 'vault');
    await page.getByRole('button', { name: 'Back' }).click();
    await waitStep(page, 'theme');
    await page.getByRole('button', { name: 'Back' }).click();
    await waitStep(page, 'referral');
    assert.equal(await page.getByRole('button', { name: 'Continue', exact: true }).isEnabled(), false);
    await context.close();
  });

  it('shows "Opening browser…" while the sign-in request runs', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_session: { ok: { logged_in: false, email: null } }, start_login: { hold: true } }),
    });
    await waitStep(page, 'auth');
    await page.getByRole('button', { name: 'Log in / Sign up' }).click();
    const busy = page.getByRole('button', { name: 'Opening browser…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await release(page, 'start_login', { ok: 'state-value' });
    await page.getByRole('button', { name: 'Log in / Sign up' }).waitFor();
    assert.equal(await stepOf(page), 'auth');
    await context.close();
  });
});

describe('upload screen', () => {
  const idle = { idle: true, queue_depth: 0, active_file: null, indexed_count: 0, error_count: 0 };

  it('follows the indexer in the progress panel and hides it 900 ms after the work ends', async () => {
    const { page, context } = await openPage(browser, server.url, { core: signedInCore() });
    await h1(page, 'Dashboard');
    await setAnswer(page, 'get_indexer_status', { ok: { ...idle, idle: false, queue_depth: 5, active_file: 'a.pdf' } });
    await nav(page, 'Upload');
    const panel = page.getByRole('region', { name: 'Upload progress' });
    await panel.waitFor();
    const states = () => panel.locator('.progress-step').evaluateAll((els) => els.map((e) => e.dataset.state));
    const percent = () => panel.locator('.progress-fill').getAttribute('data-percent');
    assert.deepEqual(await states(), ['done', 'active', 'pending', 'pending']);
    assert.equal(await percent(), '36');
    await panel.getByText('Working on a.pdf').waitFor();

    await setAnswer(page, 'get_indexer_status', { ok: { ...idle, idle: false, queue_depth: 2 } });
    await page.waitForFunction(() => document.querySelector('.progress-fill')?.dataset.percent === '61');
    assert.deepEqual(await states(), ['done', 'done', 'active', 'pending']);
    await panel.getByText('Creating searchable chunks on this device').waitFor();

    await setAnswer(page, 'get_indexer_status', { ok: idle });
    await page.waitForFunction(() => document.querySelector('.progress-fill')?.dataset.percent === '100');
    const doneAt = Date.now();
    await panel.waitFor({ state: 'detached' });
    const lingered = Date.now() - doneAt;
    assert.ok(lingered >= 700 && lingered < 2500, `panel went after ${lingered} ms`);
    await context.close();
  });

  it('shows step 1 while the file dialog is open, then refreshes and polls', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ add_files_from_picker: { hold: true } }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Upload');
    await page.getByRole('button', { name: 'Drop files here or click to upload' }).click();
    const panel = page.getByRole('region', { name: 'Upload progress' });
    await panel.waitFor();
    assert.equal(await panel.locator('.progress-fill').getAttribute('data-percent'), '11');
    const before = (await calls(page, 'list_files')).length;
    await setAnswer(page, 'list_files', { ok: [fileRecord('n1', 'new.md', 'processing')] });
    await release(page, 'add_files_from_picker', { ok: 1 });
    await page.locator('[data-file="new.md"]').waitFor();
    assert.equal((await calls(page, 'list_files')).length, before + 1);
    await panel.waitFor({ state: 'detached' });
    await context.close();
  });

  it('lists, filters, copies with one marker, reindexes and asks before deleting', async () => {
    const files = [
      fileRecord('a', 'report.pdf', 'indexed', { size_bytes: 1536, chunk_count: 1 }),
      fileRecord('b', 'notes.md', 'indexed', { size_bytes: 5000000, chunk_count: 0 }),
      fileRecord('c', 'draft.txt', 'pending'),
      fileRecord('d', 'broken.docx', 'error', { error_message: 'Could not read the document' }),
    ];
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ list_files: { ok: files }, reindex_file: { ok: null }, delete_file: { ok: null } }),
    });
    await h1(page, 'Dashboard');
    assert.equal(await page.locator('[data-count="Documents"]').innerText(), '4');
    assert.equal(await page.locator('[data-count="Processing"]').innerText(), '1');
    await nav(page, 'Upload');
    const card = (name) => page.locator(`[data-file="${name}"]`);
    await card('report.pdf').waitFor();
    assert.match(await card('report.pdf').innerText(), /1\.5 KB · 1 searchable section\n/);
    assert.doesNotMatch(await card('notes.md').innerText(), /section/);
    assert.match(await card('notes.md').innerText(), /4\.8 MB/);
    await card('broken.docx').getByText('Could not read the document').waitFor();
    assert.equal(await card('draft.txt').locator('.badge').innerText(), 'Pending');
    await page.getByText('Indexed files are ready for Cursor / Claude.', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'Processing', exact: true }).click();
    assert.deepEqual(await page.locator('.file-card').evaluateAll((e) => e.map((x) => x.dataset.file)), ['draft.txt']);
    await page.getByRole('button', { name: 'All', exact: true }).click();
    assert.equal(await page.locator('.file-card').count(), 4);

    await card('report.pdf').getByRole('button', { name: 'Copy ask prompt' }).click();
    await card('report.pdf').getByRole('button', { name: 'Copied prompt' }).waitFor();
    await page.waitForTimeout(1000);
    await card('notes.md').getByRole('button', { name: 'Copy filename' }).click();
    await card('notes.md').getByRole('button', { name: 'Copied name' }).waitFor();
    assert.equal(await card('report.pdf').getByRole('button', { name: 'Copy ask prompt' }).count(), 1);
    // the first copy's timer fires now and must not clear the second
    await page.waitForTimeout(1200);
    assert.equal(await card('notes.md').getByRole('button', { name: 'Copied name' }).count(), 1);
    await card('notes.md').getByRole('button', { name: 'Copy filename' }).waitFor({ timeout: 3000 });
    assert.deepEqual(await clipboard(page), ['Search my Morvex vault for report.pdf', 'notes.md']);
    // a failed clipboard write shows no copied label
    await page.evaluate(() => (window.__clipboardFails = true));
    await card('report.pdf').getByRole('button', { name: 'Copy ask prompt' }).click();
    await page.waitForTimeout(200);
    assert.equal(await card('report.pdf').getByRole('button', { name: 'Copied prompt' }).count(), 0);

    await card('report.pdf').getByRole('button', { name: 'Reindex' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'reindex_file'));
    assert.deepEqual((await calls(page, 'reindex_file')).map((c) => c.args), [{ fileId: 'a' }]);

    page.once('dialog', (d) => {
      assert.equal(d.message(), 'Delete this file from disk? Index entry will be removed.');
      void d.dismiss();
    });
    await card('notes.md').getByRole('button', { name: 'Delete' }).click();
    await page.waitForTimeout(200);
    assert.equal((await calls(page, 'delete_file')).length, 0);
    page.once('dialog', (d) => void d.accept());
    await card('notes.md').getByRole('button', { name: 'Delete' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'delete_file'));
    assert.deepEqual((await calls(page, 'delete_file')).map((c) => c.args), [{ fileId: 'b', keepCloud: false }]);
    await context.close();
  });
});

describe('file lists follow the indexer', () => {
  const busy = (active, indexed) => ({ idle: false, queue_depth: 0, active_file: active, indexed_count: indexed, error_count: 0 });
  const done = (indexed) => ({ idle: true, queue_depth: 0, active_file: null, indexed_count: indexed, error_count: 0 });
  const listCalls = async (page) => (await calls(page, 'list_files')).length;

  it('reloads the Dashboard counts and the Upload badges while the status moves, and only then', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({
        list_files: { ok: [fileRecord('a', 'a.md', 'processing')] },
        get_indexer_status: { ok: busy('a.md', 0) },
      }),
    });
    await h1(page, 'Dashboard');
    const count = (label) => page.locator(`[data-count="${label}"]`).innerText();
    await page.waitForFunction(() => document.querySelector('[data-count="Processing"]')?.textContent === '1');
    await setAnswer(page, 'list_files', { ok: [fileRecord('a', 'a.md', 'indexed')] });
    await setAnswer(page, 'get_indexer_status', { ok: done(1) });
    await page.waitForFunction(() => document.querySelector('[data-count="Indexed"]')?.textContent === '1', null, {
      timeout: 8000,
    });
    assert.equal(await count('Processing'), '0');
    // a status that stays put costs no further loads
    const settled = await listCalls(page);
    await page.waitForTimeout(4500);
    assert.equal(await listCalls(page), settled);

    await nav(page, 'Upload');
    const badge = (name) => page.locator(`[data-file="${name}"] .badge`);
    await page.locator('[data-file="a.md"]').waitFor();
    // a file queued meanwhile, by the watcher or another screen, appears and is followed
    await setAnswer(page, 'list_files', { ok: [fileRecord('a', 'a.md', 'indexed'), fileRecord('b', 'b.md', 'pending')] });
    await setAnswer(page, 'get_indexer_status', { ok: { ...busy(null, 1), queue_depth: 1 } });
    await page.waitForFunction(() => document.querySelector('[data-file="b.md"] .badge')?.textContent === 'Pending');
    await setAnswer(page, 'list_files', { ok: [fileRecord('a', 'a.md', 'indexed'), fileRecord('b', 'b.md', 'processing')] });
    await setAnswer(page, 'get_indexer_status', { ok: busy('b.md', 1) });
    await page.waitForFunction(() => document.querySelector('[data-file="b.md"] .badge')?.textContent === 'Processing');
    await setAnswer(page, 'list_files', { ok: [fileRecord('a', 'a.md', 'indexed'), fileRecord('b', 'b.md', 'indexed')] });
    await setAnswer(page, 'get_indexer_status', { ok: done(2) });
    await page.locator('[data-file="b.md"]').getByRole('button', { name: 'Copy ask prompt' }).waitFor();
    assert.equal(await badge('b.md').innerText(), 'Indexed');
    await context.close();
  });

  it('keeps the newest list when an older load answers last', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ list_files: { hold: true }, get_indexer_status: { ok: busy('a.md', 0) } }),
    });
    await h1(page, 'Dashboard');
    // the mount load and the load for the moved status are both in hand
    await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === 'list_files').length >= 2);
    await page.evaluate(() => {
      const [older, newer] = window.__core.heldList('list_files');
      newer.resolve([{ id: 'n', name: 'new.md', status: 'indexed' }]);
      setTimeout(() => older.resolve([]), 50);
    });
    await page.waitForFunction(() => document.querySelector('[data-count="Indexed"]')?.textContent === '1');
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[data-count="Documents"]').innerText(), '1');
    await context.close();
  });
});

describe('failed actions on the Dashboard and Upload screens', () => {
  const noVault = 'Choose a vault folder first (onboarding or Documents → Change vault).';

  it('show the fixed text of the action, never the core text, and clear it on the next action', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({
        list_files: { ok: [fileRecord('a', 'a.md', 'indexed')] },
        add_files_from_picker: { err: noVault },
        pick_vault_folder: { err: 'Folder dialog failed' },
        reindex_file: { err: 'File not found' },
        delete_file: { err: 'Permission denied (os error 13)' },
      }),
    });
    await h1(page, 'Dashboard');
    const alert = page.getByRole('alert');
    const loads = (await calls(page, 'list_files')).length;
    await page.getByRole('button', { name: 'Add files' }).click();
    await alert.getByText('Could not add files', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Change folder' }).click();
    await alert.getByText('Could not change the vault folder', { exact: true }).waitFor();
    assert.equal(await alert.count(), 1);
    assert.equal((await calls(page, 'list_files')).length, loads, 'a failed action skips its refresh');

    await nav(page, 'Upload');
    assert.equal(await alert.count(), 0, 'the line does not outlive the screen');
    await page.locator('.page-header-actions').getByRole('button', { name: 'Add files' }).click();
    await alert.getByText('Could not add files', { exact: true }).waitFor();
    // the adding flag is still cleared: the panel ends and goes
    await page.getByRole('region', { name: 'Upload progress' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Change vault' }).click();
    await alert.getByText('Could not change the vault folder', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Reindex' }).click();
    await alert.getByText('Could not reindex the file', { exact: true }).waitFor();
    page.once('dialog', (d) => void d.accept());
    await page.getByRole('button', { name: 'Delete' }).click();
    await alert.getByText('Could not delete the file', { exact: true }).waitFor();
    for (const text of [noVault, 'Folder dialog failed', 'File not found', 'Permission denied (os error 13)']) {
      assert.equal(await page.getByText(text).count(), 0, text);
    }

    await setAnswer(page, 'reindex_file', { ok: null });
    await page.getByRole('button', { name: 'Reindex' }).click();
    await alert.waitFor({ state: 'detached' });
    await context.close();
  });
});

describe('connections screen', () => {
  it('installs for Cursor and marks it configured', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ install_mcp_client: { ok: 'Cursor is set up. Restart Cursor to load Morvex.' } }),
    });
    await h1(page, 'Dashboard');
    await page.getByRole('button', { name: 'Open connections' }).click();
    await h1(page, 'Connections');
    await setAnswer(page, 'get_mcp_install_status', {
      ok: { cursor_configured: true, claude_desktop_configured: false, cursor_path: '/x', claude_desktop_path: '/y' },
    });
    await page.getByRole('button', { name: 'Connect to Cursor' }).click();
    await page.getByText('Cursor is set up. Restart Cursor to load Morvex.').waitFor();
    await page.locator('[data-client="cursor"] .configured-mark').waitFor();
    assert.equal(await page.locator('[data-client="claude"] .configured-mark').count(), 0);
    assert.deepEqual((await calls(page, 'install_mcp_client')).map((c) => c.args), [{ client: 'cursor' }]);
    await context.close();
  });

  it('hands over the Claude Code command line and shows its label for 2500 ms', async () => {
    const message = 'Run this in a terminal:\n\nclaude mcp add morvex -- "/opt/morvex/morvex-desktop" --mcp\n\nThen restart Claude Code.';
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ install_mcp_client: { hold: true } }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Connections');
    await page.locator('[data-client="claude-code"]').click();
    await page.getByRole('button', { name: 'Preparing…' }).waitFor();
    for (const c of ['cursor', 'claude', 'claude-code']) {
      assert.equal(await page.locator(`[data-client="${c}"]`).isDisabled(), true);
    }
    await release(page, 'install_mcp_client', { ok: message });
    await page.getByRole('button', { name: 'Command copied' }).waitFor();
    const since = Date.now();
    assert.equal(await page.locator('.client-message').innerText(), message);
    assert.deepEqual(await clipboard(page), ['claude mcp add morvex -- "/opt/morvex/morvex-desktop" --mcp']);
    await page.getByRole('button', { name: 'Connect to Claude Code' }).waitFor({ timeout: 5000 });
    const shown = Date.now() - since;
    assert.ok(shown >= 2000 && shown < 4000, `label shown ${shown} ms`);
    await context.close();
  });

  it('shows the fixed text for core failures and builds the manual config', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({
        install_mcp_client: { err: 'Could not resolve home directory' },
        get_mcp_config: { ok: { command: 'C:\\Morvex\\morvex-desktop.exe', args: ['--mcp'], env: {} } },
        get_mcp_install_status: { err: 'no home' },
      }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Connections');
    await page.getByRole('button', { name: 'Connect to Claude Desktop' }).click();
    await page.getByText('Could not connect', { exact: true }).waitFor();
    assert.equal(await page.getByText('Could not resolve home directory').count(), 0);
    assert.equal(await page.locator('.configured-mark').count(), 0);

    await page.getByRole('button', { name: 'Copy MCP config' }).click();
    await page.getByRole('button', { name: 'Copied!' }).waitFor();
    const text = await page.locator('pre.config-block').innerText();
    assert.equal(text.split('\n').length, 11);
    assert.equal((await clipboard(page))[0], text);
    assert.match(text, /"command": "C:\\\\Morvex\\\\morvex-desktop.exe"/);
    await page.getByRole('button', { name: 'Copy MCP config' }).waitFor({ timeout: 4000 });

    await page.getByRole('button', { name: 'Connect GitHub' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_external_url'));
    assert.deepEqual((await calls(page, 'open_external_url')).map((c) => c.args.url), [
      'https://morvex.io/settings/integrations?connect=github',
    ]);
    await context.close();
  });
});

describe('search screen', () => {
  const files = [
    fileRecord('a', 'report.pdf', 'indexed', { chunk_count: 1 }),
    fileRecord('b', 'notes.md', 'processing', { chunk_count: 2 }),
  ];
  const long = 'x'.repeat(601);
  const hits = [
    { file_id: 'a', file_name: 'report.pdf', chunk_index: 0, content: long, score: 0.5, heading_path: 'Intro > Scope' },
    { file_id: 'b', file_name: 'notes.md', chunk_index: 3, content: 'line one\nline two', score: 1, heading_path: null },
  ];

  it('filters by name in the page', async () => {
    const { page, context } = await openPage(browser, server.url, { core: signedInCore({ list_files: { ok: files } }) });
    await h1(page, 'Dashboard');
    await nav(page, 'Search');
    await page.getByText('2 files in your vault').waitFor();
    const input = page.getByRole('textbox', { name: 'Query' });
    await input.fill('  PDF ');
    await page.getByText('1 file in your vault').waitFor();
    assert.match(await page.locator('[data-file="report.pdf"]').innerText(), /indexed · 1 section\n/);
    await input.fill('notes');
    assert.match(await page.locator('[data-file="notes.md"]').innerText(), /^notes\.md\nprocessing · 2 sections$/);
    await input.fill('zzz');
    await page.getByText('0 files in your vault').waitFor();
    await page.getByText('No filenames match that filter.').waitFor();
    await input.press('Enter');
    assert.equal((await calls(page, 'search_vault')).length, 0);
    await context.close();
  });

  it('searches content, cuts long snippets and copies the whole one', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ list_files: { ok: files }, search_vault: { hold: true } }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Search');
    await page.getByRole('combobox', { name: 'Search mode' }).selectOption('keyword');
    const input = page.getByRole('textbox', { name: 'Query' });
    await input.fill('  scope  ');
    await input.press('Enter');
    const busy = page.getByRole('button', { name: 'Searching…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    await input.press('Enter'); // ignored while one runs
    await release(page, 'search_vault', { ok: hits });
    const cards = page.locator('.result-card');
    await cards.first().waitFor();
    assert.deepEqual((await calls(page, 'search_vault')).map((c) => c.args), [
      { query: 'scope', mode: 'keyword', topK: 10 },
    ]);
    assert.equal(await cards.nth(0).locator('.hit-score').innerText(), '0.500');
    assert.equal(await cards.nth(1).locator('.hit-score').innerText(), '1.000');
    assert.equal(await cards.nth(0).locator('.hit-content').innerText(), `${'x'.repeat(600)}…`);
    assert.equal(await cards.nth(0).locator('.hit-heading').innerText(), 'Intro > Scope');
    assert.equal(await cards.nth(1).locator('.hit-heading').count(), 0);
    await cards.nth(0).getByRole('button', { name: 'Copy this snippet' }).click();
    await cards.nth(0).getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal((await clipboard(page))[0], long);
    await shot(page, 'desktop-search-hits-light');

    // a failed search keeps the hits
    await setAnswer(page, 'search_vault', { err: 'database is locked' });
    await page.getByRole('main').getByRole('button', { name: 'Search', exact: true }).click();
    await page.getByRole('main').getByRole('button', { name: 'Search', exact: true }).waitFor();
    assert.equal(await cards.count(), 2);
    // changing the mode clears them and keeps the query
    await page.getByRole('combobox', { name: 'Search mode' }).selectOption('semantic');
    assert.equal(await cards.count(), 0);
    assert.equal(await input.inputValue(), '  scope  ');
    await page.getByText('No content matches. Try By name, or wait for indexing to finish.').waitFor();
    await context.close();
  });
});

describe('settings screen', () => {
  it('pushes, pulls and shows the fixed texts for core failures', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ cloud_sync_now: { hold: true }, cloud_pull_now: { ok: 3 } }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Settings');
    await page.getByText('Version 0.1.3').waitFor();
    const push = page.getByRole('button', { name: 'Upload local → cloud' });
    const pull = page.getByRole('button', { name: 'Download cloud → local' });
    await push.click();
    assert.equal(await push.isDisabled(), true);
    assert.equal(await pull.isDisabled(), true);
    await release(page, 'cloud_sync_now', { ok: null });
    await page.getByText('Local file list pushed to cloud backup.').waitFor();
    await pull.click();
    await page.getByText('Downloaded 3 cloud document(s) into your vault (From Cloud folder).').waitFor();
    await setAnswer(page, 'cloud_pull_now', { ok: 0 });
    await pull.click();
    await page.getByText('No new cloud documents to download.').waitFor();
    await setAnswer(page, 'cloud_pull_now', { err: 'Choose a vault folder first' });
    await pull.click();
    await page.getByText('Pull failed').waitFor();
    await setAnswer(page, 'cloud_sync_now', { err: 'Not signed in' });
    await push.click();
    await page.getByText('Push failed').waitFor();
    await context.close();
  });

  it('keeps its defaults until answers arrive and opens the web links list', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_app_version: { hold: true } }),
    });
    await h1(page, 'Dashboard');
    await setAnswer(page, 'get_session', { hold: true });
    await nav(page, 'Settings');
    await page.getByText('Version …').waitFor();
    assert.equal(await page.locator('.settings-email').innerText(), 'Not signed in');
    await page.getByRole('button', { name: 'Sign in' }).waitFor();
    await release(page, 'get_app_version', { ok: '0.1.3' });
    await page.getByText('Version 0.1.3').waitFor();
    const toggle = page.getByRole('button', { name: 'On the web' });
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    await page.locator('.web-links').getByRole('button', { name: 'Privacy' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_external_url'));
    assert.equal((await calls(page, 'open_external_url'))[0].args.url, 'https://morvex.io/privacy');
    await context.close();
  });

  it('shows the update dialog and falls back to the download page', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ check_for_updates: { hold: true } }),
    });
    await h1(page, 'Dashboard');
    await nav(page, 'Settings');
    await page.getByRole('button', { name: 'Check for updates' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Checking for updates…').waitFor();
    await dialog.getByText('Contacting morvex.io…').waitFor();
    // closing while the check runs hides it; the answer brings it back
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });
    await release(page, 'check_for_updates', {
      ok: { current_version: '0.1.3', latest_version: '0.2.0', update_available: true, notes: 'Faster search.', download_url: '' },
    });
    await dialog.getByRole('heading', { name: 'Update available' }).waitFor();
    await shot(page, 'desktop-update-dialog-light');
    await dialog.getByText('Faster search.').click(); // inside the card: stays open
    await dialog.getByRole('button', { name: 'Download update' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'open_external_url'));
    assert.equal((await calls(page, 'open_external_url'))[0].args.url, 'https://morvex.io/download');
    await dialog.getByRole('button', { name: 'Close' }).click();
    await dialog.waitFor({ state: 'detached' });
    await setAnswer(page, 'check_for_updates', { err: 'dns error' });
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await dialog.getByText('Update check failed').waitFor();
    assert.match(await dialog.innerText(), /Current version \? · Latest \?/);
    await context.close();
  });

  it('signs out back to the first onboarding step with empty answers', async () => {
    const { page, context } = await openPage(browser, server.url, { core: signedInCore({ logout: { ok: null } }) });
    await h1(page, 'Dashboard');
    await nav(page, 'Settings');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    await setAnswer(page, 'get_session', { ok: { logged_in: false, email: null } });
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByText('Welcome to Morvex').waitFor();
    assert.equal(await stepOf(page), 'auth');
    assert.equal(await page.locator('.sidebar').count(), 0);
    assert.equal((await calls(page, 'logout')).length, 1);
    await context.close();
  });
});

for (const scheme of ['light', 'dark']) {
  it(`screens with content (${scheme})`, async () => {
    const files = [
      fileRecord('a', 'quarterly-report-with-a-rather-long-name-2024.pdf', 'indexed', { size_bytes: 2400000, chunk_count: 12 }),
      fileRecord('b', 'notes.md', 'processing'),
      fileRecord('c', 'broken.docx', 'error', { error_message: 'Could not read the document' }),
    ];
    const { page, context, errors } = await openPage(browser, server.url, {
      core: signedInCore({
        list_files: { ok: files },
        get_indexer_status: { ok: { idle: false, queue_depth: 1, active_file: 'notes.md', indexed_count: 1, error_count: 1 } },
        get_mcp_config: { ok: { command: '/usr/local/bin/morvex-desktop', args: ['--mcp'], env: {} } },
        install_mcp_client: { ok: 'Claude Desktop is set up.\nRestart it to load Morvex.' },
      }),
      theme: scheme,
    });
    await h1(page, 'Dashboard');
    await shot(page, `desktop-dashboard-${scheme}`);
    await nav(page, 'Upload');
    await page.getByRole('region', { name: 'Upload progress' }).waitFor();
    await shot(page, `desktop-upload-${scheme}`);
    await nav(page, 'Connections');
    await page.getByRole('button', { name: 'Connect to Claude Desktop' }).click();
    await page.getByRole('button', { name: 'Copy MCP config' }).click();
    await page.locator('pre.config-block').waitFor();
    await shot(page, `desktop-connections-${scheme}`);
    await nav(page, 'Search');
    await shot(page, `desktop-search-${scheme}`);
    await nav(page, 'Settings');
    await page.getByRole('button', { name: 'On the web' }).click();
    await shot(page, `desktop-settings-${scheme}`);
    for (const width of [900]) {
      await page.setViewportSize({ width, height: 600 });
      for (const label of ['Dashboard', 'Upload', 'Connections', 'Search', 'Settings']) {
        await nav(page, label);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${label} overflows by ${overflow}px at ${width}px`);
      }
      await nav(page, 'Upload');
      await shot(page, `desktop-upload-narrow-${scheme}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
}
