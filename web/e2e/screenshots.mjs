// Takes the README's screenshots of each page at 1280x800 on a freshly seeded server.
//   node e2e/screenshots.mjs [output folder]   (default: docs/screenshots)
import { mkdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startStack, launchBrowser, newPage } from './harness.mjs';

const out = resolve(process.argv[2] || join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'docs', 'screenshots'));
mkdirSync(out, { recursive: true });

const PLAN = `# 腾讯控股 (00700.HK) · 交易计划
> 状态: 进行中 · 意图: 持有 · 周期: 波段
<!-- meta: status=active intent=hold time_horizon=swing -->
## 当前操作建议
**继续持有** — 回踩 MA20 企稳前不加仓
理由: 回购持续, 估值处于区间下沿
## 仓位计划
- 目标区间: 10% ~ 15%
- 来源: AI 建议
## 出场计划
### 止损
#### 跌破 360 全清
- 触发: 价格 <= 360 元
- 动作: 市价卖出 100%
- 说明: 硬止损
### 止盈
#### 涨到 520 减半
- 触发: 价格 >= 520 元
- 动作: 市价卖出 50%
- 说明: 估值回到区间上沿
## 加仓计划
### 跌补加仓
#### 回踩 380 加一成
- 触发: 价格 <= 380 元
- 动作: 市价买入 10%
- 说明: 只在回购延续时执行
## 判断逻辑
回购与版号恢复支撑中期盈利修复; 广告和云业务的利润率还在改善.
<!-- plan_footer -->
`;

const stack = await startStack({ gateway: true });
const browser = await launchBrowser();
try {
  const token = await stack.token('3', 'live');
  const api = (path, body, method = 'POST') => fetch(stack.url + path, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  }).then((r) => r.json());
  await api('/api/local/stock-files/ensure-skeleton', { stock_code: '00700.HK', stock_name: '腾讯控股' });
  await api('/api/local/stock-files/ensure-skeleton', { stock_code: '600519.SH', stock_name: '贵州茅台' });
  await api('/api/local/stock-files/ensure-sector-skeleton', { sector_name: 'AI 算力' });
  await api('/api/local/stock-files/write', { stock_code: '00700.HK', name: '基本面.md', content: '# 腾讯控股 基本面\n\n## 主营业务\n\n- **游戏**: 国内与海外, 收入约三成\n- **社交与广告**: 微信生态, 视频号广告增长快\n- **金融科技与企业服务**: 支付, 云\n\n## 估值水位\n\n| 指标 | 当前 | 5 年分位 |\n|---|---:|---:|\n| PE (TTM) | 17.8 | 32% |\n| PB | 3.4 | 28% |\n\n> 回购力度大, 股东回报率约 4%.\n' });
  await api('/api/local/projects/meta', { key: 'stocks/00700.HK-腾讯控股', patch: { starred: true, tags: ['核心仓', '成长'] } }, 'PATCH');
  await api('/api/local/plans/with-attach', { stock_code: '00700.HK', stock_name: '腾讯控股', plan_md: PLAN });
  for (const [code, name] of [['00700.HK', '腾讯控股'], ['600519.SH', '贵州茅台'], ['AAPL.US', '苹果']]) await api('/api/trade/watchlist', { stock_code: code, stock_name: name });
  for (const [n, t] of [['半导体', 'sector'], ['AI 算力', 'concept']]) await api('/api/trade/quarro/sector-watchlist', { item_name: n, item_type: t });

  const page = await newPage(browser, stack);
  const shot = async (name) => { await page.waitForTimeout(300); await page.screenshot({ path: join(out, `${name}.png`) }); console.log(`[web] ${name}.png`); };

  await page.goto(stack.url + '/login');
  await page.fill('input[name=user]', '3');
  await page.fill('input[name=password]', 'demo');
  await shot('login');
  await page.click('button[type=submit]');
  await page.waitForURL(/\/chat/);

  const note = { actions: [{ type: 'stock', key: 'stocks/00700.HK-腾讯控股', action: 'create', file: 'AI观察.md',
    content: '# 腾讯观察\n\n- 回购持续, 每日约 10 亿港元\n- 视频号广告增长快\n', reason: '对话里总结了腾讯的回购和广告情况', confidence: 85 }] };
  await stack.script([{ text: JSON.stringify(note) }], 'archivist_judge');
  await page.selectOption('select[aria-label=当前项目]', 'stocks/00700.HK-腾讯控股');
  await page.fill('textarea[aria-label=消息]', '腾讯最近走势怎么样?');
  await page.keyboard.press('Enter');
  await page.locator('.disclaimer').waitFor({ timeout: 20000 });
  await page.locator('.thinking summary').first().click();
  await page.evaluate(() => { const t = document.querySelector('.transcript'); t.scrollTop = t.scrollHeight; });
  await shot('chat');

  await page.goto(stack.url + '/research?p=' + encodeURIComponent('stocks/00700.HK-腾讯控股') + '&f=' + encodeURIComponent('基本面.md'));
  await page.locator('.doc h2').first().waitFor();
  await shot('research');

  await page.goto(stack.url + '/plans?code=00700.HK');
  await page.locator('.plan-card').first().waitFor();
  await shot('plans');

  await page.goto(stack.url + '/portfolio');
  await page.locator('[data-freshness=ok]').waitFor({ timeout: 20000 });
  await page.locator('.portfolio table tbody tr').first().waitFor();
  await shot('portfolio');

  await page.goto(stack.url + '/watchlist');
  await page.locator('tr[data-code="00700.HK"]').waitFor();
  await shot('watchlist');

  await page.goto(stack.url + '/feeds');
  await page.locator('[data-feed=archivist] .feed-item').first().waitFor();
  await shot('feeds');

  await page.click('.mode-switch button[data-mode=sim]');
  await page.waitForFunction(() => document.querySelector('.mode-switch button.on')?.dataset.mode === 'sim');
  await page.goto(stack.url + '/sim');
  const simToken = await page.evaluate(() => localStorage.getItem('kovra.token'));
  await fetch(stack.url + '/api/local/sim/account/reset', { method: 'POST', headers: { Authorization: `Bearer ${simToken}` } });
  await page.reload();
  await page.locator('.stats').waitFor();
  await shot('sim');


  await page.goto(stack.url + '/settings');
  await page.locator('.tag-dict').waitFor();
  await shot('settings');
} finally {
  await browser.close();
  await stack.stop();
}
