// Fixed spacings of every screen, measured in the browser, and a check that
// no rule written for a context overrides an element's own spacing rule.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileRecord, launch, openPage, signedInCore, startServer } from './harness.mjs';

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

// Runs in the page: every element whose own one-class rule for a spacing
// property loses to a rule with a combinator (written for some context).
function contextOverrides() {
  const props = ['margin-top', 'margin-bottom', 'margin-left', 'margin-right', 'padding-top', 'padding-bottom',
    'padding-left', 'padding-right', 'row-gap', 'column-gap'];
  const rules = [];
  const walk = (list) => {
    for (const r of list) {
      if (r.selectorText) rules.push(r);
      else if (r.cssRules) walk(r.cssRules);
    }
  };
  for (const sheet of document.styleSheets) {
    if (sheet.href && new URL(sheet.href).origin !== location.origin) continue; // web fonts
    walk(sheet.cssRules);
  }
  const specificity = (sel) => {
    let a = 0, b = 0, c = 0;
    for (const t of sel.match(/#[\w-]+|\.[\w-]+|\[[^\]]+\]|::?[\w-]+|[a-zA-Z][\w-]*|\*/g) ?? []) {
      if (t[0] === '#') a++;
      else if (t[0] === '.' || t[0] === '[' || (t[0] === ':' && t[1] !== ':')) b++;
      else if (t !== '*') c++;
    }
    return a * 10000 + b * 100 + c;
  };
  const hasCombinator = (sel) => /[\s>+~]/.test(sel.trim());
  const found = new Set();
  for (const el of document.querySelectorAll('body *')) {
    const matched = [];
    rules.forEach((r, order) => {
      for (const sel of r.selectorText.split(',').map((x) => x.trim())) {
        let ok = false;
        try {
          ok = el.matches(sel);
        } catch {
          // pseudo-elements
        }
        if (ok) {
          matched.push({ sel, order, spec: specificity(sel), style: r.style });
          break;
        }
      }
    });
    for (const p of props) {
      const setting = matched.filter((m) => m.style.getPropertyValue(p));
      if (setting.length < 2) continue;
      setting.sort((x, y) => x.spec - y.spec || x.order - y.order);
      const winner = setting[setting.length - 1];
      if (!hasCombinator(winner.sel)) continue;
      for (const own of setting) {
        if (own === winner || !/^\.[\w-]+$/.test(own.sel)) continue;
        if (own.style.getPropertyValue(p) !== winner.style.getPropertyValue(p)) {
          found.add(`${own.sel} ${p} loses to ${winner.sel}`);
        }
      }
    }
  }
  return [...found].sort();
}

// Vertical distance from the bottom of the first element to the top of the second.
const gap = (page, upper, lower) =>
  page.evaluate(
    ([u, l]) => {
      const a = document.querySelector(u);
      const b = document.querySelector(l);
      if (!a || !b) return `missing ${a ? l : u}`;
      return Math.round((b.getBoundingClientRect().top - a.getBoundingClientRect().bottom) * 10) / 10;
    },
    [upper, lower],
  );

async function checkGaps(page, table) {
  const wrong = [];
  for (const [what, upper, lower, px] of table) {
    const got = await gap(page, upper, lower);
    if (got !== px) wrong.push(`${what}: ${got} px, expected ${px}`);
  }
  assert.deepEqual(wrong, []);
}

const nav = async (page, label) => {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { level: 1, name: label }).waitFor();
};

const hit = { file_id: 'a', file_name: 'report.pdf', chunk_index: 0, content: 'abc', score: 1, heading_path: 'Intro' };

function fullCore() {
  return signedInCore({
    list_files: {
      ok: [
        fileRecord('a', 'report.pdf', 'indexed', { chunk_count: 2 }),
        fileRecord('b', 'notes.md', 'processing'),
        fileRecord('c', 'broken.docx', 'error', { error_message: 'Could not read the document' }),
      ],
    },
    get_indexer_status: { ok: { idle: false, queue_depth: 1, active_file: 'notes.md', indexed_count: 1, error_count: 1 } },
    get_mcp_config: { ok: { command: '/usr/bin/morvex-desktop', args: ['--mcp'], env: {} } },
    install_mcp_client: { ok: 'Cursor is set up.' },
    cloud_sync_now: { ok: null },
    add_files_from_picker: { err: 'Choose a vault folder first' },
    search_vault: { ok: [hit] },
    check_for_updates: { ok: { current_version: '0.1.3', latest_version: '0.2.0', update_available: true, notes: 'Faster.', download_url: 'https://x' } },
  });
}

describe('spacing', () => {
  it('holds the fixed distances on the shell screens', async () => {
    const { page, context } = await openPage(browser, server.url, { core: fullCore() });
    await page.getByRole('heading', { level: 1, name: 'Dashboard' }).waitFor();
    await page.getByText('Indexing in progress…').waitFor();
    await page.getByRole('button', { name: 'Add files' }).click();
    await page.getByRole('alert').waitFor();
    await checkGaps(page, [
      ['header → count cards', '.page-header', '.count-grid', 28],
      ['count cards → vault card', '.count-grid', '.two-columns', 24],
      ['vault path → buttons', '.two-columns .break-any', '.two-columns .button-row', 16],
      ['buttons → failure line', '.two-columns .button-row', '.vault-failure', 16],
    ]);
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'Dashboard');

    await nav(page, 'Upload');
    await page.getByRole('region', { name: 'Upload progress' }).waitFor();
    await page.locator('.page-header-actions').getByRole('button', { name: 'Add files' }).click();
    await page.getByRole('alert').waitFor();
    await page.locator('[data-file="report.pdf"] .ask-block').waitFor();
    await checkGaps(page, [
      ['header → add-files card', '.page-header', '.drop-card', 28],
      ['add-files card → vault line', '.drop-card', '.vault-line', 20],
      ['vault line → failure line', '.vault-line', '.upload-failure', 16],
      ['failure line → panel', '.upload-failure', '.progress-panel', 16],
      ['panel → filters', '.progress-panel', '.filter-row', 20],
      ['filters → hint', '.filter-row', '.hint-card', 16],
      ['hint → list', '.hint-card', '.file-list', 16],
      ['file size → badge', '[data-file="report.pdf"] .file-meta', '[data-file="report.pdf"] .file-badge', 8],
      ['error text above', '[data-file="broken.docx"] .file-top', '[data-file="broken.docx"] .file-error', 12],
    ]);
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'Upload');

    await nav(page, 'Connections');
    await page.getByRole('button', { name: 'Connect to Cursor' }).click();
    await page.locator('.client-message').waitFor();
    await page.getByRole('button', { name: 'Copy MCP config' }).click();
    await page.locator('pre.config-block').waitFor();
    const card = (n) => `.connections section:nth-of-type(${n})`;
    await checkGaps(page, [
      ['local heading → line', `${card(1)} h2`, `${card(1)} p`, 8],
      ['local line → client buttons', `${card(1)} p`, `${card(1)} .client-grid`, 16],
      ['client buttons → message', `${card(1)} .client-grid`, '.client-message', 16],
      ['local card → cloud card', card(1), card(2), 16],
      ['cloud line → buttons', `${card(2)} p`, `${card(2)} .client-grid`, 16],
      ['manual line → button', `${card(3)} p`, `${card(3)} .btn`, 12],
      ['button → config block', `${card(3)} .btn`, 'pre.config-block', 16],
    ]);
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'Connections');

    await nav(page, 'Search');
    await page.locator('.result-card').first().waitFor();
    await checkGaps(page, [
      ['form → info line', '.search-form', '.search-info', 16],
      ['info line → results', '.search-info', '.result-card', 16],
    ]);
    await page.evaluate(() => {
      const sel = document.querySelector('.search-select');
      sel.value = 'keyword';
      sel.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await page.locator('.search-input').fill('abc');
    await page.getByRole('main').getByRole('button', { name: 'Search', exact: true }).click();
    await page.locator('.hit-content').waitFor();
    await checkGaps(page, [
      ['hit name → heading path', '.hit-top', '.hit-heading', 8],
      ['heading path → content', '.hit-heading', '.hit-content', 6],
    ]);
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'Search');

    await nav(page, 'Settings');
    await page.getByRole('button', { name: 'Upload local → cloud' }).click();
    await page.getByText('Local file list pushed to cloud backup.').waitFor();
    await page.getByRole('button', { name: 'On the web' }).click();
    const section = (name) => `.settings section[aria-label="${name}"]`;
    await checkGaps(page, [
      ['email → sign-out', `${section('Account')} .settings-email`, `${section('Account')} .button-row`, 5.6],
      ['Appearance line → theme control', `${section('Appearance')} p`, `${section('Appearance')} .theme-segment`, 12],
      ['vault path → Change folder', `${section('Vault folder')} p`, `${section('Vault folder')} .btn`, 8],
      ['cloud line → buttons', `${section('Cloud')} p`, `${section('Cloud')} .button-row`, 12],
      ['cloud buttons → message', `${section('Cloud')} .button-row`, `${section('Cloud')} .settings-message`, 12],
      ['Version → Check for updates', `${section('Updates')} p`, `${section('Updates')} .btn`, 12],
      ['Check for updates → note', `${section('Updates')} .btn`, `${section('Updates')} .settings-message`, 12],
      ['section → section', section('Account'), section('Appearance'), 16],
    ]);
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'Settings');

    await page.getByRole('button', { name: 'Check for updates' }).click();
    await page.getByText('Update available').waitFor();
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'update dialog');
    await context.close();
  });

  it('has no overridden spacing on the onboarding steps', async () => {
    const { page, context } = await openPage(browser, server.url, {
      core: signedInCore({ get_session: { ok: { logged_in: false, email: null } } }),
    });
    await page.locator('.step-card[data-step="auth"]').waitFor();
    assert.deepEqual(await page.evaluate(contextOverrides), [], 'sign-in step');
    await context.close();

    const second = await openPage(browser, server.url, {
      core: signedInCore({ get_vault_path: { ok: '' }, pick_vault_folder: { err: 'Sign in first' } }),
    });
    const p = second.page;
    await p.locator('.step-card[data-step="vault"]').waitFor();
    await p.getByRole('button', { name: 'Choose folder' }).click();
    await p.getByText('Could not select folder').waitFor();
    assert.deepEqual(await p.evaluate(contextOverrides), [], 'vault step');
    for (const step of ['theme', 'referral']) {
      await p.getByRole('button', { name: 'Back' }).click();
      await p.locator(`.step-card[data-step="${step}"]`).waitFor();
      assert.deepEqual(await p.evaluate(contextOverrides), [], `${step} step`);
    }
    await second.context.close();
  });
});
