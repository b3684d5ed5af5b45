// Reading server-sent events from a fetch body, however the bytes are split.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFrames } from '../src/lib/sse.js';

function bodyOf(chunks) {
  const enc = new TextEncoder();
  return new Response(new ReadableStream({
    start(c) { for (const ch of chunks) c.enqueue(typeof ch === 'string' ? enc.encode(ch) : ch); c.close(); },
  }));
}

async function read(chunks) {
  const got = [];
  await readFrames(bodyOf(chunks), (f, name) => got.push([name, f]));
  return got;
}

test('chat frames split anywhere, a multi-byte character cut in two, then the end marker', async () => {
  const bytes = new TextEncoder().encode('data: {"text":"腾讯"}\n\n');
  const got = await read(['data: {"thinking_st', 'art":true}\n', '\ndata: {"keepalive":1}\n\n', bytes.slice(0, 16), bytes.slice(16), 'data: [DONE]\n\n']);
  assert.deepEqual(got, [['message', { thinking_start: true }], ['message', { keepalive: 1 }], ['message', { text: '腾讯' }], ['message', '[DONE]']]);
});

test('named events of the update download; unparsable data and a trailing partial frame are skipped', async () => {
  const got = await read([
    'event: start\ndata: {"version":"1.9.0","total":10}\n\n',
    'event: progress\ndata: {"downloaded":5,"total":10,"percent":50.0}\n\n',
    'event: progress\ndata: not json\n\n',
    'event: ready\ndata: {"version":"1.9.0"}\n\n',
    'data: {"half":',
  ]);
  assert.deepEqual(got.map(([n]) => n), ['start', 'progress', 'ready']);
  assert.equal(got[1][1].percent, 50);
});
