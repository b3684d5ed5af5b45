// How stream frames, the session tail and stored sessions become the turns the chat shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { newTurn, applyFrame, turnFromTail, turnsFromSession, mutationOf, DISCLAIMER, STOP_MARK } from '../src/lib/chat.js';

const fold = (frames) => {
  const t = newTurn('问');
  const effects = frames.map((f) => applyFrame(t, f)).filter(Boolean);
  return { t, effects, shape: t.blocks.map((b) => (b.kind === 'tool' ? `tool:${b.id}:${b.status}:${b.ok}` : `${b.kind}:${b.text ?? b.md}`)) };
};

test('frames fold into blocks in arrival order', () => {
  const cases = [
    {
      name: 'thinking, tool, more thinking, answer in pieces',
      frames: [{ thinking_start: true }, { thinking: '先' }, { thinking: '查' }, { thinking_done: true },
        { tool_call_start: { id: 'a', name: 'x', arguments: {} } }, { tool_call_done: { id: 'a', name: 'x', ok: true, result: 'r' } },
        { thinking_start: true }, { thinking: '好' }, { thinking_done: true }, { text: '答' }, { text: '案' }],
      shape: ['thinking:先查', 'tool:a:done:true', 'thinking:好', 'text:答案'],
    },
    {
      name: 'a result without its start still gets a card; a failed tool is marked',
      frames: [{ tool_call_done: { id: 'b', name: 'y', ok: false, result: 'boom' } }],
      shape: ['tool:b:done:false'],
    },
    {
      name: 'a repeated start opens one card',
      frames: [{ tool_call_start: { id: 'c', name: 'z', arguments: {} } }, { tool_call_start: { id: 'c', name: 'z', arguments: {} } }],
      shape: ['tool:c:running:true'],
    },
    {
      name: 'the disclaimer is kept apart from the answer; keep-alives change nothing',
      frames: [{ text: '答' }, { keepalive: 1 }, { text: DISCLAIMER }],
      shape: ['text:答'],
    },
    {
      name: 'an error frame after text',
      frames: [{ text: '半' }, { error: 'X: y', error_md: '> 🔌 **网络中断**', error_kind: 'network', truncated: true }],
      shape: ['text:半', 'error:> 🔌 **网络中断**'],
    },
    {
      name: 'thinking text without its start frame',
      frames: [{ thinking: '想' }, { text: '说' }],
      shape: ['thinking:想', 'text:说'],
    },
  ];
  for (const c of cases) assert.deepEqual(fold(c.frames).shape, c.shape, c.name);
  assert.equal(fold([{ text: DISCLAIMER }]).t.disclaimer, true);
});

test('title and routing frames come back as effects', () => {
  const { t, effects } = fold([{ title_generated: '腾讯分析' }, { routing_applied: { project_key: 'stocks/00700.HK-腾讯控股', project_name: '腾讯控股' } }]);
  assert.deepEqual(effects, [{ title: '腾讯分析' }, { routing: { project_key: 'stocks/00700.HK-腾讯控股', project_name: '腾讯控股' } }]);
  assert.equal(t.routing.project_name, '腾讯控股');
});

test('a stored session becomes turns: tool results paired by id, stop mark and error answers recognised', () => {
  const turns = turnsFromSession([
    { role: 'user', content: '一' },
    { role: 'assistant', content: '答一', tool_calls: [{ id: 't1', type: 'function', function: { name: 'f', arguments: '{"a":1}' } }] },
    { role: 'tool', tool_call_id: 't1', name: 'f', content: 'ok' },
    { role: 'user', content: '二' },
    { role: 'assistant', content: '写到一半' + STOP_MARK, interrupted: true },
    { role: 'user', content: '三' },
    { role: 'assistant', content: '> 🔌 **网络中断, 回答没写完**\n>\n> 点 [让 AI 继续]', truncated: true },
  ]);
  assert.equal(turns.length, 3);
  assert.deepEqual(turns[0].blocks.map((b) => b.kind), ['tool', 'text']);
  assert.deepEqual(turns[0].blocks[0].args, { a: 1 });
  assert.equal(turns[0].blocks[0].result, 'ok');
  assert.equal(turns[1].stopped, true);
  assert.equal(turns[1].blocks[0].text, '写到一半');
  assert.deepEqual([turns[2].blocks[0].kind, turns[2].blocks[0].truncated], ['error', true]);
});

test('the session tail of a running turn', () => {
  const t = turnFromTail({ running: true, user_message: '问', thinking: '想', thinking_done: false, assistant_text: '',
    tool_calls: [{ id: 'a', name: 'x', args: {}, result: null, ok: true, status: 'running' }] });
  assert.deepEqual(t.blocks.map((b) => b.kind), ['thinking', 'tool']);
  assert.equal(t.running, true);
  assert.equal(t.blocks[0].done, false);
});

test('a file write in a tool result is found, also when the preview cut the result', () => {
  const mutation = { type: 'file_write', stock_code: '00700.HK', stock_name: '腾讯控股', filename: 'a.md', backup_id: 'a.md__1__abcd.bak' };
  const whole = JSON.stringify({ code: 200, msg: 'ok', data: { name: 'a.md' }, mutation });
  const cut = JSON.stringify({ code: 200, mutation, data: { content: 'x'.repeat(3000) } }).slice(0, 2048) + '...(truncated)';
  for (const [text, want] of [[whole, mutation], [cut, mutation], ['{"code":200}', null], ['not json', null], [null, null]])
    assert.deepEqual(mutationOf(text), want);
});
