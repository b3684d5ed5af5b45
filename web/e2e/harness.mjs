// Browser-test harness: the real kovra-trade on the cloud stand-in, each in a fresh HOME and on a
// free port, and Debian's Chromium driven by playwright-core. Nothing here downloads a browser.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, existsSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const buildDir = process.env.KOVRA_BUILD_DIR ? join(repo, process.env.KOVRA_BUILD_DIR) : join(repo, 'build');
export const serverBin = process.env.KOVRA_TRADE_BIN || join(buildDir, 'src', 'kovra-trade');
export const stubBin = process.env.KOVRA_STUB_BIN || join(buildDir, 'tools', 'cloud-stub', 'cloud-stub');
export const gatewayBin = process.env.KOVRA_IB_STUB_BIN || join(buildDir, 'tools', 'ib-gateway-stub', 'ib-gateway-stub');
export const artifacts = process.env.KOVRA_WEB_ARTIFACTS || join(buildDir, 'web-e2e');
const chromiumPath = process.env.KOVRA_CHROMIUM || '/usr/bin/chromium';

// Says plainly what is missing instead of failing somewhere inside a test.
function checkPrerequisites() {
  const missing = [];
  if (!existsSync(serverBin)) missing.push(`the server binary (${serverBin}); build it first`);
  if (!existsSync(stubBin)) missing.push(`the cloud stand-in (${stubBin}); build it first`);
  if (!existsSync(join(dirname(serverBin), 'web', 'dist', 'index.html')))
    missing.push('the UI bundle beside the server (web/dist); run scripts/setup (npm ci) and build again');
  if (!existsSync(join(here, '..', 'node_modules', 'playwright-core')))
    missing.push('the npm package playwright-core; run scripts/setup (npm ci in web/)');
  if (!existsSync(chromiumPath)) missing.push(`Chromium at ${chromiumPath}; run scripts/setup`);
  if (missing.length) throw new Error('browser tests cannot run, missing:\n  - ' + missing.join('\n  - '));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitFor(url, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try { const r = await fetch(url); if (r.status < 500) return; } catch { /* not up yet */ }
    if (Date.now() > end) throw new Error(`no answer from ${url} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// With `gateway`, the IB Gateway stand-in serves its sample account on a free port and the
// server's mirror reads it; without, the mirror stays off (no real gateway is ever reached).
export async function startStack({ gateway = false } = {}) {
  checkPrerequisites();
  if (gateway && !existsSync(gatewayBin)) throw new Error(`browser tests cannot run, missing the IB Gateway stand-in (${gatewayBin}); build it first`);
  const home = mkdtempSync(join(tmpdir(), 'kovra-web-'));
  const stubPort = await freePort();
  const port = await freePort();
  const logs = [];
  const keep = (name) => (d) => { logs.push(`[${name}] ${d}`); if (logs.length > 400) logs.shift(); };
  const stub = spawn(stubBin, ['--port', String(stubPort)], { stdio: ['ignore', 'pipe', 'pipe'] });
  stub.stdout.on('data', keep('stub')); stub.stderr.on('data', keep('stub'));
  const stubUrl = `http://127.0.0.1:${stubPort}`;
  await waitFor(`${stubUrl}/__stub/requests`);
  let gw = null;
  let ibPorts = 'off';
  if (gateway) {
    const gwPort = await freePort();
    gw = spawn(gatewayBin, ['--port', String(gwPort)], { stdio: ['ignore', 'pipe', 'pipe'] });
    gw.stdout.on('data', keep('gateway')); gw.stderr.on('data', keep('gateway'));
    ibPorts = String(gwPort);
  }
  const server = spawn(serverBin, ['--port', String(port), '--backend', stubUrl, '--no-browser'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    // short chat waits: the title grace after a new session's first turn would hold each test 8 s
    env: { ...process.env, HOME: home, KOVRA_IBKR_PORTS: ibPorts, KOVRA_CHAT_TIMINGS: 'keepalive=15,idle=60,grace=0.5,retention=60' },
  });
  server.stdout.on('data', keep('server')); server.stderr.on('data', keep('server'));
  const url = `http://127.0.0.1:${port}`;
  await waitFor(`${url}/`);
  return {
    url, stubUrl, home, logs,
    async token(user = '3', mode = 'live') {
      const r = await fetch(`${stubUrl}/api/auth/login`, { method: 'POST', body: JSON.stringify({ user_id: user, mode }) });
      return (await r.json()).data.token;
    },
    async script(answers, task = '') {
      const r = await fetch(`${stubUrl}/__stub/llm/script`, { method: 'POST', body: JSON.stringify({ task, answers, replace: true }) });
      if (!r.ok) throw new Error('scripting the stand-in failed');
    },
    async stop() {
      for (const p of [server, stub, gw]) if (p) p.kill('SIGTERM');
      await new Promise((r) => setTimeout(r, 100));
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const { chromium } = await import('playwright-core');
  // playwright starts the browser with a fresh profile folder of its own and removes it on close
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// A page at 1280x800 that collects the page's uncaught errors and the dialogs it opened (a
// hostile answer that ran script would open one).
export async function newPage(browser, stack, { token } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  if (token) {
    await context.addInitScript((t) => {
      if (window.top !== window) return; // frames (a sandboxed report) have no storage of ours
      if (!localStorage.getItem('kovra.token')) localStorage.setItem('kovra.token', t);
    }, token);
  }
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  page.setDefaultTimeout(10000);
  return page;
}

// Runs a test body; on failure saves a screenshot and the tail of the server log.
export async function withScreenshot(page, name, body, stack) {
  try {
    await body();
  } catch (e) {
    mkdirSync(artifacts, { recursive: true });
    const file = join(artifacts, `${name.replace(/[^\w.-]+/g, '_')}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    e.message += `\n(screenshot: ${file})` + (stack ? `\n--- server log tail ---\n${stack.logs.slice(-40).join('')}` : '');
    throw e;
  }
}
