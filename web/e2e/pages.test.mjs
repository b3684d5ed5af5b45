// Plans, settings and the simulated account in a real browser against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, launchBrowser, newPage, withScreenshot } from './harness.mjs';

let stack, browser, token;
before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  token = await stack.token('9', 'live');
});
after(async () => { await browser?.close(); await stack?.stop(); });

async function api(path, { method = 'GET', body, as = token } = {}) {
  const r = await fetch(stack.url + path, {
    method, headers: { Authorization: `Bearer ${as}`, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  });
  return r.json();
}

async function onPage(name, body, as = token) {
  const page = await newPage(browser, stack, { token: as });
  try { await withScreenshot(page, name, () => body(page), stack); } finally { await page.context().close(); }
}

const PLAN = `# 招商银行 (600036.SH) · 交易计划
> 状态: 进行中 · 意图: 持有 · 周期: 波段
<!-- meta: status=active intent=hold time_horizon=swing -->
## 当前操作建议
**加仓** — 回踩年线分批买
理由: 股息率高于 6%
## 仓位计划
- 目标区间: 5% ~ 10%
## 出场计划
### 止损
#### 跌破 30 全清
- 触发: 价格 <= 30 元
- 动作: 市价卖出 100%
## 加仓计划
### 跌补加仓
#### 回踩 33 加 200 股
- 触发: 价格 <= 33 元
- 动作: 限价买入 200股 @ 33
## 判断逻辑
高股息, 资产质量稳.
## 待确认信号
<!-- pending-signals: 自动维护, 用户/AI 不要手改, Phase 3.3 会加 [接受]/[忽略] 按钮 -->
### 2026-05-02
- [ ] **15:30 · PriceTarget·实盘·提示** · 建议**买入** @ ¥33.100 (约 200 股) · 理由: 回踩年线
<!-- ps-id: live-2026-05-02-600036.SH-buy-153000 -->
- [ ] **15:31 · PriceTarget·实盘·提示** · 建议**卖出** @ ¥35.000 (约 100 股) · 理由: 冲高
<!-- ps-id: live-2026-05-02-600036.SH-sell-153100 -->
<!-- plan_footer -->
`;

test('a plan shows as its sections; pending signals are accepted and ignored', async () => {
  const saved = await api('/api/local/plans/with-attach', { method: 'POST', body: { stock_code: '600036.SH', stock_name: '招商银行', plan_md: PLAN } });
  assert.equal(saved.code, 200, saved.msg);
  await onPage('plans', async (page) => {
    await page.goto(stack.url + '/plans');
    await page.click('.item[data-code="600036.SH"]');
    await page.locator('.plan-card', { hasText: '当前操作建议' }).getByText('回踩年线分批买').waitFor();
    await page.locator('.plan-card', { hasText: '仓位计划' }).getByText('5% ~ 10%').waitFor();
    await page.locator('.plan-card', { hasText: '出场计划' }).getByText('跌破 30 全清').waitFor();
    await page.locator('.plan-card', { hasText: '加仓计划' }).getByText('限价买入 200 股 @ 33').waitFor();

    const buy = page.locator('tr[data-ps="live-2026-05-02-600036.SH-buy-153000"]');
    const sell = page.locator('tr[data-ps="live-2026-05-02-600036.SH-sell-153100"]');
    await sell.locator('button', { hasText: '忽略' }).click();
    await page.getByText('已忽略').waitFor();
    await sell.waitFor({ state: 'detached' });
    await buy.locator('button', { hasText: '接受' }).click();
    await page.getByText(/^已接受/).waitFor();
    await buy.waitFor({ state: 'detached' });
    const left = await api('/api/local/plans/pending-signals?stock_code=600036.SH&include_done=1');
    assert.deepEqual(left.data.items.map((i) => i.suffix.split(' ')[0]), ['已接受', '已忽略']);
  });
});

test('settings: an out-of-range starting cash shows the server\'s message; a valid one is saved', async () => {
  await onPage('settings', async (page) => {
    await page.goto(stack.url + '/settings');
    await page.fill('input[name=simInitialCash]', '9999');
    await page.click('button:text("保存设置")');
    await page.getByRole('alert').getByText('模拟初始资金须在 10000 ~ 10000000 元之间').waitFor();
    await page.fill('input[name=simInitialCash]', '500000');
    await page.click('button:text("保存设置")');
    await page.getByText('已保存').waitFor();
    let s = await api('/api/local/settings');
    assert.equal(s.data.trade.simInitialCash, 500000);

    // a tag typed after a space joins the dictionary
    const tags = page.locator('input[aria-label="交易节奏 的标签"]');
    await tags.click();
    await page.keyboard.press('End');
    await page.keyboard.type(' 事件驱动');
    assert.match(await tags.inputValue(), /打板 事件驱动$/);
    await page.click('button:text("保存设置")');
    await page.getByText('已保存').waitFor();
    s = await api('/api/local/settings');
    assert.ok(s.data.tagDictionary.dimensions.find((d) => d.name === '交易节奏').tags.includes('事件驱动'));
  });
});

test('the simulated account opens and resets with the chosen cash', async () => {
  const sim = await stack.token('9', 'sim');
  await onPage('sim', async (page) => {
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => d.accept());
    await page.goto(stack.url + '/sim');
    await page.getByText('还没有开模拟账户').waitFor();
    await page.fill('input[aria-label=初始资金]', '200000');
    await page.click('button:text("重置账户")');
    await page.locator('.stats').getByText('200,000.00').first().waitFor();
    const a = await api('/api/local/sim/account', { as: sim });
    assert.equal(a.data.initial_cash, 200000);
  }, sim);
});

test('an archivist write shows on the notice board and can be undone there', async () => {
  const actions = { actions: [{ type: 'stock', key: 'stocks/00700.HK-腾讯控股', action: 'create', file: 'AI观察.md',
    content: '# 腾讯观察\n\n回购持续.\n', reason: '对话里总结了腾讯的回购情况', confidence: 85 }] };
  await stack.script([{ text: JSON.stringify(actions) }], 'archivist_judge');
  await stack.script([{ text: '腾讯在持续回购.' }]);
  const turn = await fetch(stack.url + '/api/agent/chat-stream', {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ message: '腾讯回购怎么样?', session_id: 'web:feedtest' }),
  });
  await turn.text();
  const read = () => api('/api/local/stock-files/read?stock_code=00700.HK&name=' + encodeURIComponent('AI观察.md'));
  for (let i = 0; i < 50 && (await read()).code !== 200; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await read()).code, 200, 'the archivist wrote the file');

  await onPage('feeds', async (page) => {
    await page.goto(stack.url + '/feeds');
    const item = page.locator('[data-feed=archivist] .feed-item').first();
    await item.getByText('对话里总结了腾讯的回购情况').waitFor();
    await item.locator('button', { hasText: '撤销这次归档' }).click();
    await item.getByText(/撤销/).last().waitFor();
    await item.locator('button', { hasText: '撤销这次归档' }).waitFor({ state: 'detached' });
    assert.equal((await read()).code, 404);
  });
});

test('watchlists: add, hide and delete a stock; add and remove a sector', async () => {
  await onPage('watchlist', async (page) => {
    await page.goto(stack.url + '/watchlist');
    await page.fill('input[aria-label=股票代码]', '00700.hk');
    await page.click('button:text("加入自选")');
    const row = page.locator('tr[data-code="00700.HK"]');
    await row.waitFor();
    await row.locator('button', { hasText: '隐藏' }).click();
    await row.locator('button', { hasText: '显示' }).waitFor();
    assert.equal((await api('/api/trade/watchlist')).data[0].is_active, false);
    await row.locator('button', { hasText: '删除' }).click();
    await row.waitFor({ state: 'detached' });

    await page.fill('input[aria-label=板块名称]', '半导体');
    await page.click('button:text-is("加入")');
    await page.locator('.sector-list .chip', { hasText: '半导体' }).waitFor();
    assert.equal((await api('/api/trade/quarro/sector-watchlist')).data[0].item_name, '半导体');
  });
});

test('without the broker mirror the portfolio never claims live data', async () => {
  await onPage('portfolio-offline', async (page) => {
    await page.goto(stack.url + '/portfolio');
    const label = page.locator('.freshness');
    await label.waitFor();
    assert.notEqual(await label.getAttribute('data-freshness'), 'ok');
    assert.doesNotMatch(await label.textContent(), /实时/);
  });
});
