// What the build leaves for the shell to embed: one page, one script, one
// stylesheet and the three images, at their sizes, under content-hash names.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'dist');

function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20), bytes[25]];
}

function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8);
  for (let i = 2; i < bytes.length; ) {
    const marker = bytes.readUInt16BE(i);
    const length = bytes.readUInt16BE(i + 2);
    if (marker >= 0xffc0 && marker <= 0xffc2) return [bytes.readUInt16BE(i + 7), bytes.readUInt16BE(i + 5)];
    i += 2 + length;
  }
  throw new Error('no frame header');
}

it('holds exactly the six files under hashed names', async () => {
  assert.deepEqual(await readdir(dist), ['assets', 'index.html']);
  const assets = (await readdir(join(dist, 'assets'))).sort();
  const patterns = [
    /^github-[\w-]{8}\.png$/,
    /^google-drive-[\w-]{8}\.jpg$/,
    /^index-[\w-]{8}\.css$/,
    /^index-[\w-]{8}\.js$/,
    /^newicon-[\w-]{8}\.png$/,
  ];
  assert.equal(assets.length, 5, assets.join(' '));
  for (const p of patterns) assert.equal(assets.filter((a) => p.test(a)).length, 1, `${p} in ${assets.join(' ')}`);

  const page = await readFile(join(dist, 'index.html'), 'utf8');
  const script = assets.find((a) => a.endsWith('.js'));
  const style = assets.find((a) => a.endsWith('.css'));
  assert.match(page, new RegExp(`<script type="module" crossorigin src="/assets/${script}"></script>`));
  assert.match(page, new RegExp(`<link rel="stylesheet" crossorigin href="/assets/${style}">`));
  assert.match(page, /<html lang="en">/);
  assert.match(page, /<title>Morvex Desktop<\/title>/);
  assert.match(page, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  assert.doesNotMatch(page.replace(/<script type="module"[^>]*><\/script>/, ''), /<script/);
  // the bundle names the images by their hashed names
  const bundle = await readFile(join(dist, 'assets', script), 'utf8');
  for (const image of assets.filter((a) => /\.(png|jpg)$/.test(a))) assert.ok(bundle.includes(`/assets/${image}`), image);
});

it('renders the images at their sizes', async () => {
  const assets = await readdir(join(dist, 'assets'));
  const read = (prefix) => readFile(join(dist, 'assets', assets.find((a) => a.startsWith(prefix))));
  assert.deepEqual(pngSize(await read('newicon-')), [573, 436, 6]); // RGBA: transparent around the tile
  assert.deepEqual(pngSize(await read('github-')).slice(0, 2), [512, 512]);
  assert.deepEqual(jpegSize(await read('google-drive-')), [980, 980]);
});
