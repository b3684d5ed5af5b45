// One chat turn as the page shows it: the frames of the stream folded into an ordered list of
// blocks (thinking, tool calls, answer text, errors), and the stored session turned into the
// same shape. Plain functions over plain records (no imports, so Node tests them directly), so
// the stream, the session tail and the stored history all render through one component.

export const DISCLAIMER = '\n\n---\n\n*以上内容仅供学习与研究参考, 不构成投资建议.*';
export const STOP_MARK = '\n\n*[已停止]*';

export function newSessionKey() {
  const b = crypto.getRandomValues(new Uint8Array(4));
  return 'web:' + [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
}

export function newTurn(userText) {
  return { user: userText, blocks: [], running: true, stopped: false, disclaimer: false };
}

function last(turn, kind) {
  const b = turn.blocks[turn.blocks.length - 1];
  return b && b.kind === kind ? b : null;
}

// Folds one frame into the turn (mutating it; the page re-renders on its own rhythm). Returns
// side effects the page acts on: {title} or {routing}.
export function applyFrame(turn, f) {
  if (f.thinking_start) {
    if (!last(turn, 'thinking') || last(turn, 'thinking').done) turn.blocks.push({ kind: 'thinking', text: '', done: false });
  } else if (typeof f.thinking === 'string') {
    let b = last(turn, 'thinking');
    if (!b || b.done) { b = { kind: 'thinking', text: '', done: false }; turn.blocks.push(b); }
    b.text += f.thinking;
  } else if (f.thinking_done) {
    const b = last(turn, 'thinking');
    if (b) b.done = true;
  } else if (typeof f.text === 'string') {
    if (f.text === DISCLAIMER) { turn.disclaimer = true; return null; }
    let b = last(turn, 'text');
    if (!b) { b = { kind: 'text', text: '' }; turn.blocks.push(b); }
    b.text += f.text;
  } else if (f.tool_call_start) {
    const c = f.tool_call_start;
    if (!turn.blocks.some((b) => b.kind === 'tool' && b.id === c.id))
      turn.blocks.push({ kind: 'tool', id: c.id, name: c.name, args: c.arguments, result: null, ok: true, status: 'running' });
  } else if (f.tool_call_done) {
    const c = f.tool_call_done;
    let b = turn.blocks.find((x) => x.kind === 'tool' && x.id === c.id);
    if (!b) { b = { kind: 'tool', id: c.id, name: c.name, args: {} }; turn.blocks.push(b); }
    Object.assign(b, { result: c.result, ok: c.ok !== false, status: 'done' });
  } else if (f.error !== undefined && f.error_md !== undefined) {
    turn.blocks.push({ kind: 'error', md: f.error_md, truncated: !!f.truncated, kindOf: f.error_kind });
  } else if (f.routing_applied) {
    turn.routing = f.routing_applied;
    return { routing: f.routing_applied };
  } else if (typeof f.title_generated === 'string') {
    return { title: f.title_generated };
  }
  return null;
}

// The live buffer of a running (or just finished) turn, as session-tail answers it.
export function turnFromTail(tail) {
  const t = newTurn(tail.user_message);
  if (tail.thinking) t.blocks.push({ kind: 'thinking', text: tail.thinking, done: !!tail.thinking_done || !tail.running });
  for (const c of tail.tool_calls || [])
    t.blocks.push({ kind: 'tool', id: c.id, name: c.name, args: c.args, result: c.result, ok: c.ok !== false, status: c.status });
  if (tail.assistant_text) t.blocks.push({ kind: 'text', text: tail.assistant_text });
  t.running = !!tail.running;
  return t;
}

function parseArgs(text) {
  try { return JSON.parse(text); } catch { return { _raw_args_str: text }; }
}

// Stored messages (user, assistant with tool_calls, tool results) into turns.
export function turnsFromSession(messages) {
  const turns = [];
  let cur = null;
  const results = new Map();
  for (const m of messages) if (m.role === 'tool') results.set(m.tool_call_id, m);
  for (const m of messages) {
    if (m.role === 'user') {
      cur = newTurn(m.content);
      cur.running = false;
      turns.push(cur);
    } else if (m.role === 'assistant') {
      if (!cur) { cur = newTurn(''); cur.running = false; turns.push(cur); }
      for (const c of m.tool_calls || []) {
        const r = results.get(c.id);
        cur.blocks.push({ kind: 'tool', id: c.id, name: c.function?.name, args: parseArgs(c.function?.arguments || '{}'),
          result: r ? r.content : null, ok: true, status: r ? 'done' : 'done' });
      }
      let text = m.content || '';
      if (text.endsWith(STOP_MARK)) { cur.stopped = true; text = text.slice(0, -STOP_MARK.length); }
      if (/^\s*> (⚠️|🔌|⏳|🔐)/.test(text)) cur.blocks.push({ kind: 'error', md: text, truncated: !!m.truncated });
      else if (text) cur.blocks.push({ kind: 'text', text });
      cur.disclaimer = true;
    }
  }
  return turns;
}

// A tool result that changed a file carries a `mutation` the user can undo.
export function mutationOf(result) {
  if (typeof result !== 'string' || !result.includes('"mutation"')) return null;
  try {
    const v = JSON.parse(result);
    if (v && v.mutation) return v.mutation;
  } catch { /* cut to the preview length: look for the object itself */ }
  const m = /"mutation"\s*:\s*(\{[^{}]*\})/.exec(result);
  if (!m) return null;
  try { return JSON.parse(m[1]); } catch { return null; }
}
