// The portfolio and the watchlist prices on the broker mirror, fed by the IB Gateway stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, launchBrowser, newPage, withScreenshot } from './harness.mjs';

let stack, browser, token;
before(async () => {
  stack = await startStack({ gateway: true });
  browser = await launchBrowser();
  token = await stack.token('3', 'live');
});
after(async () => { await browser?.close(); await stack?.stop(); });

async function api(path) {
  return (await fetch(stack.url + path, { headers: { Authorization: `Bearer ${token}` } })).json();
}

test('the portfolio shows the mirrored account as live, with its positions', async () => {
  // the mirror writes its first status within a few seconds of start
  let overview;
  for (let i = 0; i < 100; i++) {
    overview = await api('/api/local/portfolio/overview');
    if (overview.data?.positions?.length) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.ok(overview.data.positions.length > 0, 'the stand-in account has positions');
  const first = overview.data.positions[0];
  const page = await newPage(browser, stack, { token });
  try {
    await withScreenshot(page, 'portfolio', async () => {
      await page.goto(stack.url + '/portfolio');
      await page.locator('[data-freshness=ok]').waitFor();
      await page.locator('.portfolio table td', { hasText: first.stock_code }).first().waitFor();
      assert.match(await page.locator('.freshness').textContent(), /实时/);

      // a held stock on the watchlist shows the mirror's price
      await fetch(stack.url + '/api/trade/watchlist', { method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
        body: JSON.stringify({ stock_code: first.stock_code }) });
      await page.goto(stack.url + '/watchlist');
      const row = page.locator(`tr[data-code="${first.stock_code}"]`);
      await row.waitFor();
      await page.waitForFunction((code) => {
        const cell = document.querySelector(`tr[data-code="${code}"] td.num`);
        return cell && cell.textContent.trim() !== '—';
      }, first.stock_code);
      assert.deepEqual(page.errors, []);
    }, stack);
  } finally {
    await page.context().close();
  }
});
