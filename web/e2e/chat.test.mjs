// Chat turns in a real browser on the stand-in's scripted model.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, launchBrowser, newPage, withScreenshot } from './harness.mjs';

let stack, browser, token;
before(async () => {
  stack = await startStack();
  browser = await launchBrowser();
  token = await stack.token('5', 'live');
});
after(async () => { await browser?.close(); await stack?.stop(); });

async function api(path, { method = 'GET', body } = {}) {
  const r = await fetch(stack.url + path, {
    method, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: body && JSON.stringify(body),
  });
  return r.json();
}

async function chatPage(name, body) {
  const page = await newPage(browser, stack, { token });
  try {
    await withScreenshot(page, name, () => body(page), stack);
  } finally {
    await page.context().close();
  }
}

async function ask(page, text) {
  await page.fill('textarea[aria-label=消息]', text);
  await page.keyboard.press('Enter');
}

test('a turn streams thinking, a tool card and the answer; ask buttons send the choice', async () => {
  await stack.script([
    { reasoning: '先看看腾讯的研究文件.', tool_calls: [{ id: 'c1', name: 'list_stock_files', arguments: { stock_code: '00700.HK' } }] },
    { text: '腾讯的研究档案还是空的.\n\n```ask\n{"question": "接下来做什么?", "options": ["起草基本面", "先看技术面"]}\n```\n\n[打开交易计划](open:trade-plans/00700.HK)', chunk_delay_ms: 5 },
    { text: '好的, 先起草基本面.' },
  ]);
  await stack.script([{ text: '腾讯走势讨论' }], 'title_gen');
  await chatPage('chat-turn', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '腾讯最近怎么样?');
    await page.locator('.msg.user .bubble', { hasText: '腾讯最近怎么样?' }).waitFor();
    await page.locator('.thinking summary', { hasText: '思考过程' }).waitFor();
    assert.match(await page.locator('.thinking-text').first().textContent(), /先看看腾讯的研究文件/);
    const card = page.locator('.tool-card[data-tool=list_stock_files]');
    await card.locator('.tool-state', { hasText: '✓' }).waitFor();
    await card.locator('summary').click();
    assert.match(await card.locator('.tool-body').textContent(), /"stock_code": "00700.HK"/);
    await page.locator('.md p', { hasText: '腾讯的研究档案还是空的' }).waitFor();
    await page.locator('.disclaimer', { hasText: '不构成投资建议' }).waitFor();

    // the new session is listed; its generated title replaces the placeholder
    const key = new URL(page.url()).searchParams.get('s');
    assert.match(key, /^web:[0-9a-f]{8}$/);
    await page.locator(`.item[data-session="${key}"] .session-title`, { hasText: '腾讯走势讨论' }).waitFor();

    // an ask option is sent as the next message
    await page.click('.ask-option:text-is("起草基本面")');
    await page.locator('.msg.user .bubble', { hasText: '起草基本面' }).waitFor();
    await page.locator('.md p', { hasText: '好的, 先起草基本面' }).waitFor();

    // open: links move inside the app
    await page.click('a[href="open:trade-plans/00700.HK"]');
    await page.waitForURL(/\/plans\?code=00700.HK/);

    const stored = await api(`/api/agent/sessions/${encodeURIComponent(key)}`);
    assert.equal(stored.data.messages.filter((m) => m.role === 'user').length, 2);
    assert.deepEqual(page.errors, []);
  });
});

test('a routing decision files the new chat into its project', async () => {
  await stack.script([{ text: '美团的外卖业务还在增长.\n\n```routing\n{"type":"stock","name":"美团","code":"03690.HK","reason":"讨论美团"}\n```' }]);
  await chatPage('chat-routing', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '美团怎么样?');
    await page.locator('.routing', { hasText: '已归入项目' }).getByText('美团').waitFor();
    assert.equal(await page.locator('.md code', { hasText: 'routing' }).count(), 0);
    assert.doesNotMatch(await page.locator('.turn .md').first().textContent(), /"type"/);
    await page.waitForFunction(() => document.querySelector('select[aria-label=当前项目]').value === 'stocks/03690.HK-美团');
    const key = new URL(page.url()).searchParams.get('s');
    const list = await api('/api/agent/sessions');
    assert.equal(list.data.find((s) => s.key === key).project_key, 'stocks/03690.HK-美团');
  });
});

test('"@" references a project: the pick inserts its name and the turn carries its context', async () => {
  await api('/api/local/projects/ensure', { method: 'POST', body: { type: 'theme', name: '高股息', source: 'user' } });
  await stack.script([{ text: '高股息主题里有这些.' }]);
  await chatPage('chat-mention', async (page) => {
    await page.goto(stack.url + '/chat');
    await page.locator('textarea[aria-label=消息]').pressSequentially('看看 @高股');
    await page.locator('.mention-pick li', { hasText: '高股息' }).waitFor();
    await page.keyboard.press('Enter');
    assert.equal(await page.inputValue('textarea[aria-label=消息]'), '看看 @高股息 ');
    await page.keyboard.type('的进展');
    await page.keyboard.press('Enter');
    await page.locator('.md p', { hasText: '高股息主题里有这些' }).waitFor();
    const sent = JSON.stringify(await (await fetch(stack.stubUrl + '/__stub/requests')).json());
    assert.ok(sent.includes('key=themes/高股息'), 'the mention reached the model with its project key');
  });
});

test('a hostile answer renders without running anything', async () => {
  const hostile = [
    '<script>window.__pwned = "script"; alert("script")</script>',
    '<img src="x" onerror="window.__pwned = \'onerror\'; alert(1)">',
    '[点我](javascript:window.__pwned=\'link\')',
    '<a href="JaVaScRiPt:alert(2)">大写链接</a>',
    '<iframe src="javascript:alert(3)"></iframe>',
    '<svg onload="alert(4)"><circle r="1"/></svg>',
    '<form action="javascript:alert(5)"><button>提交</button></form>',
    '<div onclick="alert(6)" style="position:fixed;inset:0">覆盖</div>',
    '普通文字 **加粗** 还在.',
  ].join('\n\n');
  await stack.script([{ text: hostile, piece: 40 }]);
  await chatPage('chat-hostile', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '试试');
    const answer = page.locator('.turn .msg.assistant .md').first();
    await answer.locator('strong', { hasText: '加粗' }).waitFor();
    await page.locator('.disclaimer').waitFor();
    for (const a of await answer.locator('a').all()) await a.click({ force: true }).catch(() => {});
    await page.locator('text=覆盖').click({ force: true }).catch(() => {});
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(await page.evaluate(() => localStorage.getItem('kovra.token')), 'the log-in survived the report');
    assert.deepEqual(page.dialogs, []);
    const html = await answer.innerHTML();
    assert.doesNotMatch(html, /<script|<iframe|<svg|<form|onerror|onload|onclick|javascript:/i);
    assert.match(page.url(), /\/chat/);
  });
});

test('an HTML report opens in a sandboxed frame that cannot reach the page', async () => {
  const report = '<h1>季度复盘</h1><script>try { parent.__pwned = "report"; } catch (e) {} try { parent.localStorage.clear(); } catch (e) {}</script>';
  await stack.script([
    { tool_calls: [{ id: 'r1', name: 'write_file', arguments: { file_path: '/reports/review.html', content: report } }] },
    { text: '报告写好了: [季度复盘](/api/agent/reports/review.html)' },
  ]);
  await chatPage('chat-report', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '写一份复盘报告');
    await page.click('a[href="/api/agent/reports/review.html"]');
    await page.waitForURL(/\/report\/review.html$/);
    const frame = page.frameLocator('iframe.report-frame');
    await frame.locator('h1', { hasText: '季度复盘' }).waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(await page.evaluate(() => localStorage.getItem('kovra.token')), 'the log-in survived the report');
    assert.equal(await page.locator('iframe.report-frame').getAttribute('sandbox'), 'allow-scripts');
    assert.deepEqual(page.errors, []);
  });
});

test('a write by the agent can be undone from its tool card', async () => {
  await stack.script([
    { tool_calls: [{ id: 'w1', name: 'write_stock_file', arguments: { stock_code: '09988.HK', stock_name: '阿里巴巴', name: '要点.md', content: '# 要点\n' } }] },
    { text: '写好了.' },
  ]);
  await chatPage('chat-undo', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '记一下要点');
    const card = page.locator('.tool-card[data-tool=write_stock_file]');
    await card.locator('button', { hasText: '撤销这次写入' }).waitFor();
    const read = () => api('/api/local/stock-files/read?stock_code=09988.HK&name=' + encodeURIComponent('要点.md'));
    assert.equal((await read()).data.content, '# 要点\n');
    await card.locator('button', { hasText: '撤销这次写入' }).click();
    await card.getByText('已撤销').waitFor();
    assert.equal((await read()).code, 404);
  });
});

test('stop ends the stream; the stored answer keeps its stop mark', async () => {
  await stack.script([{ text: '这是一段很长的回答, 会慢慢写出来. '.repeat(40), piece: 2, chunk_delay_ms: 30 }]);
  await chatPage('chat-stop', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '写长一点');
    await page.locator('.md p', { hasText: '这是一段' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.stop-mark').waitFor();
    await page.locator('button.send').waitFor();
    const key = new URL(page.url()).searchParams.get('s');
    let content = '';
    for (let i = 0; i < 50 && !content.endsWith('*[已停止]*'); i++) {
      const s = await api(`/api/agent/sessions/${encodeURIComponent(key)}`);
      content = s.data?.messages?.find((m) => m.role === 'assistant')?.content || '';
      await page.waitForTimeout(100);
    }
    assert.match(content, /\*\[已停止\]\*$/);
    await page.reload();
    await page.locator('.stop-mark').waitFor();
  });
});

test('a broken answer offers "让 AI 继续", which carries on', async () => {
  await stack.script([{ text: '前半段已经写出来了, 后面', cut: true }, { text: '后半段接着写完了.' }]);
  await chatPage('chat-continue', async (page) => {
    await page.goto(stack.url + '/chat');
    await ask(page, '分析一下');
    const error = page.locator('.turn-error');
    await error.getByText('网络中断').waitFor();
    await error.locator('button', { hasText: '让 AI 继续' }).click();
    await page.locator('.msg.user .bubble', { hasText: '让 AI 继续' }).waitFor();
    await page.locator('.md p', { hasText: '后半段接着写完了' }).waitFor();
  });
});

test('a reload during a turn shows its progress from the session tail', async () => {
  // the tool's data call takes 3 s, so the turn is still running when the page comes back
  await fetch(stack.stubUrl + '/__stub/failures', { method: 'POST', body: JSON.stringify([{ prefix: '/api/trade/quarro/kline', delay_ms: 3000 }]) });
  await stack.script([
    { reasoning: '查一下日线.', tool_calls: [{ id: 't1', name: 'kovra_api', arguments: { endpoint: '/api/trade/quarro/kline', query_params: { stock_code: '00700.HK' } } }] },
    { text: '日线看完了.' },
  ]);
  try {
    await chatPage('chat-reload', async (page) => {
      await page.goto(stack.url + '/chat');
      await ask(page, '看看日线');
      await page.locator('.tool-card[data-tool=kovra_api] .tool-state', { hasText: '⋯' }).waitFor();
      await page.reload();
      await page.locator('.resumed').waitFor();
      await page.locator('.msg.user .bubble', { hasText: '看看日线' }).waitFor();
      await page.locator('.tool-card[data-tool=kovra_api]').waitFor();
      assert.match(await page.locator('.thinking-text').textContent(), /查一下日线/);
      // when the turn ends the stored session takes over
      await page.locator('.resumed').waitFor({ state: 'detached', timeout: 15000 });
      await page.locator('.msg.user .bubble', { hasText: '看看日线' }).waitFor();
      await page.locator('.tool-card[data-tool=kovra_api]').waitFor();
      assert.deepEqual(page.errors, []);
    });
  } finally {
    await fetch(stack.stubUrl + '/__stub/failures', { method: 'POST', body: '[]' });
  }
});
