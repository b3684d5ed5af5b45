// Builds the UI into dist/: index.html, favicon.ico and assets/ with content-hashed names.
// Prints the gzipped size of what the first page loads.
//   node build.mjs            production build
import * as esbuild from 'esbuild';
import { mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { join, dirname, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { favicon } from './favicon.mjs';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
const assets = join(dist, 'assets');

// Build into a fresh folder beside dist and swap it in, so a failed build leaves the last good one.
const staging = join(root, 'dist.tmp');
rmSync(staging, { recursive: true, force: true });
mkdirSync(join(staging, 'assets'), { recursive: true });

process.chdir(root); // the metafile names entry points relative to here
const result = await esbuild.build({
  entryPoints: ['src/main.jsx'],
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  target: ['chrome100', 'firefox100', 'safari15'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: join(staging, 'assets'),
  entryNames: 'app-[hash]',
  chunkNames: 'chunk-[hash]',
  assetNames: 'asset-[hash]',
  metafile: true,
  legalComments: 'none',
  logLevel: 'warning',
});

const outputs = result.metafile.outputs;
// lazily imported pages are entry points of their own in the metafile: pick the real one
const entry = Object.keys(outputs).find((k) => outputs[k].entryPoint === 'src/main.jsx');
const css = outputs[entry].cssBundle;
const assetUrl = (p) => '/assets/' + basename(p);

// Everything the first page loads before it renders: the entry, its static imports, its CSS.
const firstPage = new Set([entry]);
const walk = (file) => {
  for (const imp of outputs[file].imports || []) {
    if (imp.kind === 'import-statement' && !firstPage.has(imp.path)) {
      firstPage.add(imp.path);
      walk(imp.path);
    }
  }
};
walk(entry);
const preloads = [...firstPage].filter((f) => f !== entry)
  .map((f) => `<link rel="modulepreload" href="${assetUrl(f)}">`).join('\n');

const html = `<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>KovraTrade</title>
<link rel="icon" href="/favicon.ico">
${css ? `<link rel="stylesheet" href="${assetUrl(css)}">` : ''}
${preloads}
<script type="module" src="${assetUrl(entry)}"></script>
</head>
<body>
<div id="app"></div>
</body>
</html>
`;
writeFileSync(join(staging, 'index.html'), html);
writeFileSync(join(staging, 'favicon.ico'), favicon());

rmSync(dist, { recursive: true, force: true });
(await import('node:fs')).renameSync(staging, dist);

const gz = (file) => gzipSync(readFileSync(file), { level: 9 }).length;
let first = gz(join(dist, 'index.html'));
for (const f of firstPage) first += gz(join(dist, 'assets', basename(f)));
if (css) first += gz(join(dist, 'assets', basename(css)));
let all = 0;
for (const f of Object.keys(outputs)) all += gz(join(dist, 'assets', basename(f)));
console.log(`[web] built dist/: first page ${(first / 1024).toFixed(1)} KB gzipped, all assets ${(all / 1024).toFixed(1)} KB gzipped`);
