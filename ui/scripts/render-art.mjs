// Renders the artwork in art/ into the images the page ships, at their
// fixed sizes. Output goes to .art/, which the page's code imports from.
import { mkdirSync, readFileSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Resvg } from '@resvg/resvg-js';
import jpeg from 'jpeg-js';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const out = join(root, '.art');
mkdirSync(out, { recursive: true });

const images = [
  { src: 'newicon.svg', dest: 'newicon.png', width: 573 },
  { src: 'github.svg', dest: 'github.png', width: 512 },
  { src: 'google-drive.svg', dest: 'google-drive.jpg', width: 980 },
];

for (const image of images) {
  const src = join(root, 'art', image.src);
  const dest = join(out, image.dest);
  if (existsSync(dest) && statSync(dest).mtimeMs >= statSync(src).mtimeMs) continue;
  const rendered = new Resvg(readFileSync(src), { fitTo: { mode: 'width', value: image.width } }).render();
  let bytes;
  if (image.dest.endsWith('.jpg')) {
    bytes = jpeg.encode({ data: rendered.pixels, width: rendered.width, height: rendered.height }, 90).data;
  } else {
    bytes = rendered.asPng();
  }
  writeFileSync(dest, bytes);
  console.log(`art: ${image.dest} ${rendered.width}x${rendered.height}`);
}
