// Chat: sessions by title, the streamed turn as it arrives, and the selected project beside it.
import { Component } from 'preact';
import { useEffect, useRef, useState, useCallback } from 'preact/hooks';
import { get, post, del, call, ApiError, loginExpired } from '../lib/api.js';
import { authHeader } from '../lib/auth.js';
import { readFrames } from '../lib/sse.js';
import { Stopper, isAbort } from '../lib/abort.js';
import { navigate, href, Link } from '../lib/router.jsx';
import { stockKeyOf, typeLabel, rememberCheckpoint } from '../lib/projects.js';
import { newSessionKey, newTurn, applyFrame, turnFromTail, turnsFromSession, mutationOf, DISCLAIMER } from '../lib/chat.js';
import { fmtTime } from '../lib/format.js';
import { Markdown } from '../components/Markdown.jsx';
import { ErrorNote, Empty, Loading, ActionButton } from '../components/ui.jsx';
import { signal, useSignal } from '../lib/signal.js';

const CONTINUE_MESSAGE = '请接着上一条没写完的回答继续写完, 已经写出的内容不用重复.';
const TOOL_LABELS = {
  list_stock_files: '列出研究文件', read_stock_file: '读研究文件', write_stock_file: '写研究文件', kovra_api: '调用数据接口',
  web_search: '联网搜索', plan_with_attach: '写交易计划', kovra_save_pick: '保存选股结果', read_file: '读文件', write_file: '写文件',
};

function undoMutation(mu) {
  if (mu.type === 'file_write')
    return post('/api/local/stock-files/undo-write', { stock_code: mu.stock_code, name: mu.filename, backup_id: mu.backup_id });
  return Promise.reject(new Error('这类改动不能在这里撤销'));
}

function pretty(v) {
  if (typeof v === 'string') {
    try { return JSON.stringify(JSON.parse(v), null, 2); } catch { return v; }
  }
  return JSON.stringify(v, null, 2);
}

// Writes undone from their cards, by backup id: when the stream ends the stored session
// replaces the live turn and every card is built again, and it must still say the write was
// undone (not offer the undo a second time).
const undoneWrites = signal(new Set());

function ToolCard({ block }) {
  const undoneIds = useSignal(undoneWrites);
  const [error, setError] = useState(null);
  const mutation = block.status === 'done' ? mutationOf(block.result) : null;
  const undone = !!(mutation && mutation.backup_id && undoneIds.has(mutation.backup_id));
  const markUndone = () => { undoneWrites.value = new Set([...undoneWrites.value, mutation.backup_id]); };
  const state = block.status === 'running' ? 'running' : block.ok ? 'ok' : 'failed';
  return (
    <details class={`tool-card ${state}`} data-tool={block.name}>
      <summary>
        <span class="tool-state" aria-label={state === 'running' ? '进行中' : state === 'ok' ? '成功' : '失败'}>
          {state === 'running' ? '⋯' : state === 'ok' ? '✓' : '✗'}
        </span>
        <span class="tool-name">{TOOL_LABELS[block.name] || block.name}</span>
        <code class="muted small">{block.name}</code>
        {mutation && mutation.backup_id && (
          undone ? <span class="muted small">已撤销</span> : (
            <ActionButton class="small-btn" onError={setError}
              action={async () => { await undoMutation(mutation); markUndone(); }}>撤销这次写入</ActionButton>
          )
        )}
        {mutation && mutation.type === 'plan_attach' && (
          <Link class="small" to={href('/plans', { code: mutation.stock_code })}>查看计划</Link>
        )}
      </summary>
      <ErrorNote error={error} />
      <div class="tool-body">
        <div class="muted small">参数</div>
        <pre>{pretty(block.args ?? {})}</pre>
        {block.status === 'done' && (
          <>
            <div class="muted small">{block.ok ? '结果' : '结果 (工具报错)'}</div>
            <pre>{pretty(block.result ?? '')}</pre>
          </>
        )}
      </div>
    </details>
  );
}

function CopyButton({ text }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try { await navigator.clipboard.writeText(text); setDone(true); setTimeout(() => setDone(false), 1500); } catch { /* no clipboard: nothing to do */ }
  };
  return <button class="ghost small copy" onClick={copy}>{done ? '已复制' : '复制回答'}</button>;
}

function Thinking({ block }) {
  return (
    <details class="thinking" open={!block.done}>
      <summary>{block.done ? '思考过程' : '思考中…'}</summary>
      <div class="thinking-text">{block.text}</div>
    </details>
  );
}

function TurnView({ turn, onAsk, onContinue, last }) {
  return (
    <div class="turn">
      {turn.user && <div class="msg user"><div class="bubble">{turn.user}</div></div>}
      <div class="msg assistant">
        {turn.blocks.map((b, i) => (
          b.kind === 'thinking' ? <Thinking key={i} block={b} />
            : b.kind === 'tool' ? <ToolCard key={b.id || i} block={b} />
              : b.kind === 'text' ? <Markdown key={i} text={b.text} onAsk={last && !turn.running ? onAsk : null} />
                : (
                  <div key={i} class="turn-error" role="alert">
                    <Markdown text={b.md} />
                    {b.truncated && last && !turn.running && <button class="primary" onClick={onContinue}>让 AI 继续</button>}
                  </div>
                )
        ))}
        {turn.running && !turn.blocks.length && <div class="muted typing">正在思考…</div>}
        {turn.stopped && <div class="muted small stop-mark">已停止</div>}
        {turn.routing && (
          <div class="routing small">
            已归入项目 <Link to={href('/research', { p: turn.routing.project_key })}>{turn.routing.project_name}</Link>
            {turn.routing.created ? ' (新建)' : ''}
          </div>
        )}
        {!turn.running && turn.blocks.some((b) => b.kind === 'text') && <CopyButton text={turn.blocks.filter((b) => b.kind === 'text').map((b) => b.text).join('\n\n')} />}
        {turn.disclaimer && !turn.running && <div class="disclaimer"><Markdown text={DISCLAIMER.trim()} /></div>}
      </div>
    </div>
  );
}

// Finished turns do not change: they skip re-rendering while the live turn streams.
class StaticTurn extends Component {
  shouldComponentUpdate(next) { return next.turn !== this.props.turn || next.last !== this.props.last; }
  render(props) { return <TurnView {...props} />; }
}

function dayGroup(iso) {
  const d = new Date(iso);
  if (isNaN(d)) return '更早';
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const diff = (today - new Date(d.getFullYear(), d.getMonth(), d.getDate())) / 86400000;
  return diff <= 0 ? '今天' : diff === 1 ? '昨天' : diff < 7 ? '本周' : '更早';
}

function SessionList({ sessions, current, onNew, onDelete, onRename }) {
  const [editing, setEditing] = useState(null);
  const [title, setTitle] = useState('');
  const [filter, setFilter] = useState('');
  const needle = filter.trim().toLowerCase();
  const shown = sessions.filter((s) => !needle || (s.title || '').toLowerCase().includes(needle) || (s.project_key || '').toLowerCase().includes(needle));
  let lastGroup = null;
  return (
    <aside class="list-pane sessions">
      <div class="pane-head">
        <button class="primary" onClick={onNew}>＋ 新对话</button>
        {sessions.length > 8 && <input class="search" placeholder="搜索对话" value={filter} onInput={(e) => setFilter(e.target.value)} />}
      </div>
      <ul class="items" aria-label="对话">
        {shown.map((s) => {
          const group = dayGroup(s.updated_at);
          const head = group !== lastGroup ? <li key={'g' + group} class="group-head">{group}</li> : null;
          lastGroup = group;
          return [head, (
            <li key={s.key} class={`item ${current === s.key ? 'on' : ''}`} data-session={s.key}
              onClick={() => navigate(href('/chat', { s: s.key }))}>
              <div class="item-main">
                {editing === s.key ? (
                  <input value={title} autoFocus onClick={(e) => e.stopPropagation()} onInput={(e) => setTitle(e.target.value)}
                    onKeyDown={(e) => {
                      if (e.key === 'Enter') { onRename(s.key, title); setEditing(null); }
                      if (e.key === 'Escape') setEditing(null);
                    }} onBlur={() => setEditing(null)} />
                ) : <div class="item-title session-title">{s.title || '新对话'}</div>}
                <div class="item-sub muted">{fmtTime(s.updated_at)}{s.project_key ? ` · ${s.project_key.split('/')[1]}` : ''}</div>
              </div>
              <span class="item-actions">
                <button class="ghost small" title="改标题" onClick={(e) => { e.stopPropagation(); setTitle(s.title || ''); setEditing(s.key); }}>✎</button>
                <button class="ghost small" title="删除" onClick={(e) => { e.stopPropagation(); if (confirm(`删除对话「${s.title}」?`)) onDelete(s.key); }}>🗑</button>
              </span>
            </li>
          )];
        })}
        {!sessions.length && <Empty>还没有对话</Empty>}
      </ul>
    </aside>
  );
}

function PlanStatus({ code, name }) {
  const [exists, setExists] = useState(null);
  useEffect(() => {
    setExists(null);
    get('/api/local/plans/exists', { stock_code: code, stock_name: name }).then((d) => setExists(!!d.exists)).catch(() => setExists(null));
  }, [code]);
  if (exists === null) return null;
  return exists ? <Link to={href('/plans', { code })}>交易计划 (已有)</Link> : <span class="muted">还没有交易计划</span>;
}

function ContextPane({ projects, selected, onSelect, sessionProject }) {
  const p = projects.find((x) => x.key === selected);
  return (
    <aside class="context-pane">
      <h3>当前项目</h3>
      <select aria-label="当前项目" value={selected || ''} onChange={(e) => onSelect(e.target.value || null)}>
        <option value="">(不指定, 自由对话)</option>
        {projects.map((x) => <option key={x.key} value={x.key}>{typeLabel(x.type)} · {x.name}</option>)}
      </select>
      {p ? (
        <div class="context-card">
          <div class="context-name">{p.name} {p.code && <span class="muted">{p.code}</span>}</div>
          <div class="item-sub">{(p.tags || []).map((t) => <span key={t} class="tag">{t}</span>)}</div>
          {p.context && <p class="muted small">{p.context}</p>}
          <p class="small muted">{p.files_count_total} 个文件 · 更新于 {fmtTime(p.updated_at)}</p>
          <div class="context-links">
            <Link to={href('/research', { p: p.key })}>研究文件</Link>
            {p.type === 'stock' && p.code && <PlanStatus code={p.code} name={p.name} />}
          </div>
          <p class="small muted">每次发消息前会给这个项目建检查点, AI 改坏了可在研究页恢复.</p>
        </div>
      ) : (
        <p class="muted small">不指定项目时, AI 会按对话内容把它归入合适的项目.</p>
      )}
      {sessionProject && sessionProject !== selected && (
        <p class="small">这个对话属于 <Link to={href('/research', { p: sessionProject })}>{sessionProject}</Link></p>
      )}
      <h3>快捷键</h3>
      <ul class="small muted keys">
        <li><kbd>Enter</kbd> 发送, <kbd>Shift</kbd>+<kbd>Enter</kbd> 换行</li>
        <li><kbd>Esc</kbd> 停止回答</li>
        <li><kbd>@</kbd> 引用项目</li>
      </ul>
    </aside>
  );
}

function Composer({ running, onSend, onStop, projects }) {
  const [text, setText] = useState('');
  const [mentions, setMentions] = useState([]);
  const [pick, setPick] = useState(null); // {query, items, index}
  const ref = useRef(null);

  const updatePick = (value, caret) => {
    const m = /@([^\s@]{0,20})$/.exec(value.slice(0, caret));
    if (!m) { setPick(null); return; }
    const q = m[1].toLowerCase();
    const items = projects.filter((p) => !q || p.name.toLowerCase().includes(q) || (p.code || '').toLowerCase().includes(q)).slice(0, 6);
    setPick(items.length ? { query: m[1], items, index: 0 } : null);
  };
  const choose = (p) => {
    const el = ref.current;
    const caret = el.selectionStart;
    const before = text.slice(0, caret).replace(/@([^\s@]{0,20})$/, `@${p.name} `);
    const next = before + text.slice(caret);
    setText(next);
    setMentions((ms) => (ms.some((x) => x.key === p.key) ? ms : [...ms, p]));
    setPick(null);
    requestAnimationFrame(() => { el.focus(); el.selectionStart = el.selectionEnd = before.length; });
  };
  const send = () => {
    const t = text.trim();
    if (!t || running) return;
    const used = mentions.filter((p) => t.includes('@' + p.name));
    onSend(t, used);
    setText('');
    setMentions([]);
  };
  const onKeyDown = (e) => {
    if (pick) {
      if (e.key === 'ArrowDown') { e.preventDefault(); setPick({ ...pick, index: (pick.index + 1) % pick.items.length }); return; }
      if (e.key === 'ArrowUp') { e.preventDefault(); setPick({ ...pick, index: (pick.index + pick.items.length - 1) % pick.items.length }); return; }
      if (e.key === 'Enter' || e.key === 'Tab') { e.preventDefault(); choose(pick.items[pick.index]); return; }
      if (e.key === 'Escape') { e.preventDefault(); setPick(null); return; }
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
    if (e.key === 'Escape' && running) { e.preventDefault(); onStop(); }
  };
  return (
    <div class="composer">
      {pick && (
        <ul class="mention-pick" role="listbox">
          {pick.items.map((p, i) => (
            <li key={p.key} role="option" aria-selected={i === pick.index} class={i === pick.index ? 'on' : ''}
              onMouseDown={(e) => { e.preventDefault(); choose(p); }}>
              {p.name} <span class="muted small">{typeLabel(p.type)} {p.code || ''}</span>
            </li>
          ))}
        </ul>
      )}
      <textarea ref={ref} rows="3" aria-label="消息" placeholder="问问 AI: 个股分析, 写交易计划, 复盘…   (@ 引用项目)"
        value={text} onInput={(e) => { setText(e.target.value); updatePick(e.target.value, e.target.selectionStart); }}
        onKeyDown={onKeyDown} />
      {running ? <button class="danger stop" onClick={onStop} title="Esc">■ 停止</button>
        : <button class="primary send" onClick={send} disabled={!text.trim()}>发送</button>}
    </div>
  );
}

function mentionsContext(list) {
  if (!list.length) return '';
  return '用户在消息里用 @ 引用了这些项目:\n' + list.map((p) => `- ${p.name} (${typeLabel(p.type)}, key=${p.key}${p.code ? `, 代码 ${p.code}` : ''})`).join('\n');
}

export function ChatPage({ query }) {
  const sessionKey = query.s || null;
  const [sessions, setSessions] = useState([]);
  const [projects, setProjects] = useState([]);
  const [history, setHistory] = useState(null); // finished turns of this session
  const [sessionProject, setSessionProject] = useState('');
  const [live, setLive] = useState(null); // the turn in progress
  const [, setTick] = useState(0);
  const [error, setError] = useState(null);
  const [selected, setSelected] = useState(() => localStorage.getItem('kovra.chat.project') || null);
  const stopper = useRef(null);
  const liveRef = useRef(null);
  const scroller = useRef(null);
  const frame = useRef(0);
  const ownKey = useRef(null); // the session this page is streaming a turn of
  const ownBase = useRef(0); // how many turns that session had before the streaming one
  const ownDone = useRef(null); // that turn once it ended (an answer read before it was stored lacks it)
  const shownKey = useRef(null);
  shownKey.current = sessionKey;

  const loadSessions = useCallback(() => get('/api/agent/sessions').then((l) => setSessions(l || [])).catch(setError), []);
  useEffect(() => {
    loadSessions();
    get('/api/local/projects/list').then((d) => setProjects(d.projects)).catch(() => {});
  }, []);

  // Re-render the live turn at most once a frame, however fast frames arrive.
  const redraw = () => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => { frame.current = 0; setTick((n) => n + 1); });
  };
  const stickToBottom = () => {
    const el = scroller.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < 160) requestAnimationFrame(() => { el.scrollTop = el.scrollHeight; });
  };

  // Opening a session: its stored turns, and, when a turn is still running (the page was
  // reloaded mid-turn), the live buffer until the turn ends.
  useEffect(() => {
    let gone = false;
    let timer = 0;
    // the session this page is streaming a turn of keeps its live turn; its stored turns load
    const own = !!sessionKey && ownKey.current === sessionKey;
    setHistory(null); setError(null); setSessionProject('');
    if (!stopper.current) setLive(null);
    if (!sessionKey) { setHistory([]); return undefined; }
    const loadStored = async () => {
      try {
        const s = await get(`/api/agent/sessions/${encodeURIComponent(sessionKey)}`);
        if (gone) return;
        const turns = turnsFromSession(s.messages || []);
        // a turn still streaming here may already be stored: it is shown once, as the live one;
        // once it has ended the stored session holds it
        if (own && ownKey.current === sessionKey) setHistory(turns.slice(0, ownBase.current));
        else if (own && ownDone.current && turns.length <= ownBase.current) setHistory([...turns, ownDone.current]);
        else setHistory(turns);
        setSessionProject(s.project_key || '');
      } catch (e) {
        if (gone) return;
        if (e instanceof ApiError && e.status === 404) setHistory([]);
        else setError(e);
      }
    };
    const follow = async () => {
      let tail;
      try { tail = (await call('GET', '/api/agent/session-tail', { query: { session_id: sessionKey } })); } catch (e) { tail = null; }
      if (gone) return;
      if (tail && tail.found && tail.running) {
        const t = turnFromTail(tail);
        t.resumed = true;
        liveRef.current = t;
        setLive(t);
        stickToBottom();
        timer = setTimeout(follow, 600);
      } else {
        if (liveRef.current && liveRef.current.resumed) { liveRef.current = null; setLive(null); loadSessions(); }
        loadStored();
      }
    };
    (async () => {
      await loadStored();
      if (!gone && !own && !stopper.current) follow();
    })();
    return () => { gone = true; clearTimeout(timer); };
  }, [sessionKey]);

  useEffect(() => () => stopper.current && stopper.current.drop(), []);
  useEffect(() => { if (history) requestAnimationFrame(() => { if (scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight; }); }, [history]);
  useEffect(() => {
    // Esc stops the turn, unless something else (a picker, a dialog) took the key first
    const onKey = (e) => { if (e.key === 'Escape' && !e.defaultPrevented && stopper.current) stopper.current.stop(); };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);

  const selectProject = (key) => {
    setSelected(key);
    if (key) localStorage.setItem('kovra.chat.project', key); else localStorage.removeItem('kovra.chat.project');
  };

  const send = async (message, mentions = [], display = message) => {
    if (stopper.current) return;
    let key = sessionKey;
    if (!key) key = newSessionKey();
    ownBase.current = key === sessionKey ? (history || []).length : 0;
    ownDone.current = null;
    ownKey.current = key;
    if (key !== sessionKey) navigate(href('/chat', { s: key }));
    const first = !history || history.length === 0;
    const project = projects.find((p) => p.key === selected) || null;
    const boundKey = sessionProject || (project ? project.key : '');
    const bound = projects.find((p) => p.key === boundKey) || project;
    const turn = newTurn(display);
    turn.key = key;
    liveRef.current = turn;
    setLive(turn);
    setError(null);
    stickToBottom();
    const stop = new Stopper();
    stopper.current = stop;
    try {
      // a checkpoint of the project first, so the agent's edits can be rolled back
      const sk = stockKeyOf(bound);
      if (sk) {
        const cp = await post('/api/local/stock-files/checkpoint/take', { stock_code: sk, stock_name: bound.name }).catch(() => null);
        if (cp) rememberCheckpoint(bound.key, cp);
      }
      const selectedView = project ? { type: project.type, key: project.type === 'stock' && project.code ? project.code : project.key, name: project.name } : null;
      const res = await fetch('/api/agent/chat-stream', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...authHeader() },
        signal: stop.signal,
        body: JSON.stringify({
          message, display_message: display, session_id: key,
          project_key: bound ? bound.key : '', project_name: bound ? bound.name : '',
          is_first_message: first, expect_routing: first && !bound,
          mentions_context: mentionsContext(mentions),
          current_view: { feature: 'chat', selected: selectedView, open_files: [] },
        }),
      });
      if (!res.ok) {
        const body = await res.json().catch(() => null);
        throw new ApiError((body && (body.msg || body.error)) || `发送失败 (HTTP ${res.status})`, res.status, body);
      }
      if (first) loadSessions(); // the new session is listed with its placeholder title at once
      await readFrames(res, (f) => {
        if (f === '[DONE]') return;
        const effect = applyFrame(turn, f);
        if (effect?.title) setSessions((l) => l.map((s) => (s.key === key ? { ...s, title: effect.title } : s)));
        if (effect?.routing) {
          // the chat now belongs to that project: list it and make it the selected one
          setSessionProject(effect.routing.project_key);
          loadSessions();
          get('/api/local/projects/list').then((d) => { setProjects(d.projects); selectProject(effect.routing.project_key); }).catch(() => {});
        }
        redraw();
        stickToBottom();
      });
    } catch (e) {
      if (isAbort(e)) {
        if (stop.byUser) turn.stopped = true;
      } else if (e instanceof ApiError) {
        if (e.status === 401) loginExpired.value = true;
        turn.blocks.push({ kind: 'error', md: `> ⚠️ **发送失败**: ${e.message}`, truncated: false });
      } else {
        turn.blocks.push({ kind: 'error', md: `> 🔌 **连接中断**: ${e.message}`, truncated: false });
      }
    } finally {
      stopper.current = null;
      ownKey.current = null;
      ownDone.current = turn;
      turn.running = false;
      turn.disclaimer = true; // sent after stops and errors too, even when the stream was cut
      liveRef.current = null;
      // the user may have moved to another session meanwhile: the turn belongs to its own
      if (shownKey.current === key) setHistory((h) => [...(h || []), turn]);
      setLive(null);
      loadSessions();
    }
  };

  const onNew = () => navigate('/chat');
  const onDelete = async (key) => {
    try { await del(`/api/agent/sessions/${encodeURIComponent(key)}`); } catch (e) { setError(e); }
    if (key === sessionKey) navigate('/chat');
    loadSessions();
  };
  const onRename = async (key, title) => {
    try { await call('PUT', `/api/agent/sessions/${encodeURIComponent(key)}/title`, { body: { title, source: 'user' } }); } catch (e) { setError(e); }
    loadSessions();
  };
  const turns = history || [];
  const running = !!live && live.running && !live.resumed;
  return (
    <div class="page split chat-page">
      <SessionList sessions={sessions} current={sessionKey} onNew={onNew} onDelete={onDelete} onRename={onRename} />
      <main class="main-pane chat-main">
        <ErrorNote error={error} onClose={() => setError(null)} />
        <div class="transcript" ref={scroller} aria-live="polite">
          {history === null ? <Loading /> : null}
          {history && !turns.length && !live && (
            <div class="welcome">
              <h2>有什么想研究的?</h2>
              <p class="muted">问一只股票的走势, 让 AI 起草研究笔记或交易计划, 或者复盘一笔交易.</p>
              <div class="ask-options">
                {['腾讯最近走势怎么样?', '帮我看看我的持仓', '贵州茅台的估值高吗?'].map((q) => (
                  <button key={q} class="ask-option" onClick={() => send(q)}>{q}</button>
                ))}
              </div>
            </div>
          )}
          {turns.map((t, i) => (
            <StaticTurn key={i} turn={t} last={!live && i === turns.length - 1}
              onAsk={(opt) => send(opt)} onContinue={() => send(CONTINUE_MESSAGE, [], '让 AI 继续')} />
          ))}
          {live && (live.resumed || live.key === sessionKey) && <TurnView turn={live} last onAsk={null} onContinue={null} />}
          {live && live.resumed && <div class="muted small resumed">页面重新加载过, 正在显示这轮对话的进度…</div>}
        </div>
        <Composer running={running} onSend={send} onStop={() => stopper.current && stopper.current.stop()} projects={projects} />
      </main>
      <ContextPane projects={projects} selected={selected} onSelect={selectProject} sessionProject={sessionProject} />
    </div>
  );
}
