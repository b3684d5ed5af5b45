// Log-in and the research workspace in a real browser against the real server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStack, launchBrowser, newPage, withScreenshot } from './harness.mjs';

let stack, browser;
before(async () => { stack = await startStack(); browser = await launchBrowser(); });
after(async () => { await browser?.close(); await stack?.stop(); });

// A one-page PDF with a line of text, built by hand (offsets computed, so readers accept it).
function tinyPdf(text) {
  const objs = [
    '<</Type/Catalog/Pages 2 0 R>>',
    '<</Type/Pages/Kids[3 0 R]/Count 1>>',
    '<</Type/Page/Parent 2 0 R/MediaBox[0 0 400 144]/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>>>',
    null,
    '<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>',
  ];
  const stream = `BT /F1 14 Tf 20 80 Td (${text}) Tj ET`;
  objs[3] = `<</Length ${stream.length}>>\nstream\n${stream}\nendstream`;
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('');
  out += `trailer\n<</Size ${objs.length + 1}/Root 1 0 R>>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

async function api(path, token, { method = 'GET', body } = {}) {
  const r = await fetch(stack.url + path, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body && JSON.stringify(body),
  });
  return r.json();
}

test('log-in through the cloud, mirror the token, show user and mode, switch to sim', async () => {
  const page = await newPage(browser, stack);
  await withScreenshot(page, 'login', async () => {
    await page.goto(stack.url + '/');
    // time to first render, reported (not asserted): the first, cold load, then the median of reloads
    const firstRender = () => page.evaluate(() => performance.getEntriesByName('kovra-first-render')[0]?.startTime);
    const cold = await firstRender();
    const warm = [];
    for (let i = 0; i < 5; i++) { await page.reload(); await page.locator('form.login').waitFor(); warm.push(await firstRender()); }
    warm.sort((a, b) => a - b);
    console.log(`[web] first render after navigation start: cold ${cold?.toFixed(0)} ms, reload median ${warm[2]?.toFixed(0)} ms (log-in page)`);
    await page.waitForURL(/\/login$/);
    await page.fill('input[name=user]', '42');
    await page.fill('input[name=password]', 'secret');
    await page.click('button[type=submit]');
    await page.waitForURL(/\/chat/);
    await page.getByText('用户 42').waitFor();
    assert.equal(await page.getAttribute('.mode-switch button.on', 'data-mode'), 'live');

    // the token went into the server's token file, where background work finds the user
    const tokenFile = () => readFileSync(join(stack.home, '.kovra-trade-hk', 'auth_token'), 'utf8');
    const stored = await page.evaluate(() => localStorage.getItem('kovra.token'));
    assert.equal(tokenFile(), stored);
    const logins = (await (await fetch(stack.stubUrl + '/__stub/requests')).json());
    assert.ok(JSON.stringify(logins).includes('/api/auth/login'), 'the log-in went to the cloud through the forwarder');

    await page.click('.mode-switch button[data-mode=sim]');
    await page.waitForFunction(() => document.querySelector('.mode-switch button.on')?.dataset.mode === 'sim');
    const simToken = await page.evaluate(() => localStorage.getItem('kovra.token'));
    assert.notEqual(simToken, stored);
    assert.equal(tokenFile(), simToken);

    // a reload keeps the log-in; log-out forgets it
    await page.reload();
    await page.getByText('用户 42').waitFor();
    await page.click('text=退出');
    await page.waitForURL(/\/login$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('kovra.token')), null);
    assert.equal(tokenFile(), '');
    assert.deepEqual(page.errors, []);
  }, stack);
  await page.context().close();
});

test('a refused log-in shows the cloud\'s message and stays on the form', async () => {
  const page = await newPage(browser, stack);
  await withScreenshot(page, 'login-refused', async () => {
    await page.goto(stack.url + '/login');
    await page.click('text=已有登录凭证? 直接粘贴');
    await page.fill('textarea[name=token]', 'not-a-token');
    await page.click('button[type=submit]');
    await page.getByRole('alert').getByText('登录凭证格式不对').waitFor();
    assert.match(page.url(), /\/login$/);
  }, stack);
  await page.context().close();
});

test('open a project, edit and save a file, undo the save, restore a checkpoint', async () => {
  const token = await stack.token('7', 'live');
  await api('/api/local/stock-files/ensure-skeleton', token, { method: 'POST', body: { stock_code: '00700.HK', stock_name: '腾讯控股' } });
  const page = await newPage(browser, stack, { token });
  await withScreenshot(page, 'workspace', async () => {
    // Ctrl+K jumps to the project
    await page.goto(stack.url + '/chat');
    // the shortcut listener is attached once the shell has rendered; a key
    // pressed before that is lost, so wait for the shell and for the box
    await page.locator('nav.rail').waitFor();
    await page.keyboard.press('Control+k');
    await page.locator('.quick-open input').waitFor();
    await page.keyboard.type('腾讯');
    await page.locator('.quick-open li', { hasText: '腾讯控股' }).waitFor();
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/research\?p=/);
    await page.locator('.item.on[data-key="stocks/00700.HK-腾讯控股"]').waitFor();
    await page.click('.file[data-name="基本面.md"]');
    await page.locator('.doc h2', { hasText: '主营业务' }).waitFor();

    await page.click('button:text-is("编辑文件")');
    await page.fill('textarea.editor', '# 基本面\n\n## 主营业务\n\n游戏与广告, **社交** 为核心.\n');
    await page.click('.file-bar button:text("保存")');
    await page.locator('.doc strong', { hasText: '社交' }).waitFor();
    let file = await api('/api/local/stock-files/read?stock_code=00700.HK&name=' + encodeURIComponent('基本面.md'), token);
    assert.match(file.data.content, /游戏与广告/);

    await page.click('button:text("撤销这次保存")');
    await page.locator('.doc h2', { hasText: '最近一份财报' }).waitFor();
    file = await api('/api/local/stock-files/read?stock_code=00700.HK&name=' + encodeURIComponent('基本面.md'), token);
    assert.doesNotMatch(file.data.content, /游戏与广告/);
    await page.locator('button:text("重做")').waitFor();

    // a checkpoint, a change, and the restore brings the file list back
    await page.click('button:text("建检查点")');
    await page.getByText(/已建检查点/).waitFor();
    await page.fill('input[placeholder^="新文件名"]', '草稿');
    await page.click('button:text("新建文件")');
    await page.locator('.file[data-name="草稿.md"]').waitFor();
    await page.click('.checkpoints button:text("检查点 (1)")');
    await page.click('.popover button:text("恢复到这里")');
    await page.getByText(/已恢复/).waitFor();
    await page.locator('.file[data-name="草稿.md"]').waitFor({ state: 'detached' });

    // an uploaded PDF lists with its text status and opens as its extracted text
    await page.setInputFiles('input[type=file]', { name: 'report.pdf', mimeType: 'application/pdf',
      buffer: tinyPdf('Quarterly revenue grew twelve percent on games and advertising') });
    const pdf = page.locator('.file[data-name="uploads/report.pdf"]');
    await pdf.getByText('文字已抽取').waitFor();
    await pdf.click();
    await page.getByText(/PDF 自动转 .md 缓存/).waitFor();
    await page.locator('.doc', { hasText: 'Quarterly revenue grew' }).waitFor();
    assert.deepEqual(page.errors, []);
  }, stack);
  await page.context().close();
});
