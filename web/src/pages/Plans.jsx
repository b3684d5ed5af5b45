// Plans: every stock's plan, one plan as its sections, lint findings meant for the user, the
// market regime when the plan was saved against today's, and pending signals to accept or ignore.
import { useEffect, useState, useCallback } from 'preact/hooks';
import { get, post, call } from '../lib/api.js';
import { navigate, href, Link } from '../lib/router.jsx';
import { fmtTime, fmtPct, fmtNum } from '../lib/format.js';
import { Markdown } from '../components/Markdown.jsx';
import { ErrorNote, Loading, Empty, ActionButton, Notice } from '../components/ui.jsx';

const STANCE = { hold: '继续持有', add: '加仓', reduce: '减仓', exit: '清仓', watch: '继续观察' };
const STATUS = { active: '进行中', closed: '已结束', paused: '暂停', draft: '草稿' };
const INTENT = { hold: '持有', observe: '观察', build: '建仓', trim: '减仓', exit: '退出' };
const HORIZON = { swing: '波段', long: '长线', short: '短线', intraday: '日内' };
const CATEGORY = { exit_take: '止盈', exit_stop: '止损', other: '其它', add_dip: '跌补', add_breakout: '突破' };
const SIDE = { buy: '买入', sell: '卖出', hold: '持有' };

function ref(v) { return v === 'cost' ? '成本' : v; }
function trigger(t) {
  if (!t) return '';
  switch (t.type) {
    case 'price_above': return `价格 ≥ ${ref(t.value)}`;
    case 'price_below': return `价格 ≤ ${ref(t.value)}`;
    case 'profit_above': return `浮盈 ≥ ${fmtPct(t.value, 0)}`;
    case 'loss_below': return `浮亏 ≥ ${fmtPct(t.value, 0)}`;
    case 'atr_stop': return `ATR 跟踪止损 k=${t.k}`;
    case 'time_after': return `时间到达 ${t.value}`;
    case 'news_keyword': return '命中利空关键词';
    case 'manual': return '手动触发';
    default: return t.type;
  }
}
function actionText(a) {
  if (!a) return '';
  const names = { buy_limit: '限价买入', buy_market: '市价买入', sell_limit: '限价卖出', sell_market: '市价卖出', notify: '只提醒', pause: '暂停计划' };
  const amount = a.volume_pct != null ? ` ${a.volume_pct}%` : a.qty != null ? ` ${a.qty} 股` : '';
  const price = a.price != null ? ` @ ${a.price}` : '';
  return (names[a.type] || a.type) + amount + price;
}

function Scenarios({ title, list }) {
  return (
    <div class="card plan-card">
      <h3>{title}</h3>
      {list.length ? (
        <table>
          <thead><tr><th>情景</th><th>类别</th><th>触发</th><th>动作</th><th>说明</th></tr></thead>
          <tbody>
            {list.map((s) => (
              <tr key={s.id} class={s.enabled === false ? 'muted' : ''}>
                <td>{s.label}{s.fired_at ? <span class="badge">已触发</span> : null}</td>
                <td>{CATEGORY[s.category] || s.category}</td>
                <td class="num">{trigger(s.trigger)}</td>
                <td>{actionText(s.action)}</td>
                <td class="muted">{s.note}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : <p class="muted">暂无</p>}
    </div>
  );
}

function Regime({ at, now }) {
  if (!at && !now) return null;
  const LIGHTS = ['绿灯', '黄灯', '橙灯', '红灯'];
  const level = (r) => (r ? (r.risk_level_cn || LIGHTS[r.level ?? r.risk_level] || '未知') : '—');
  const expo = (r) => (r ? fmtPct(r.expo ?? r.expo_suggestion, 0) : '—');
  const changed = at && now && (at.level ?? null) !== (now.risk_level ?? null);
  return (
    <div class={`card plan-card ${changed ? 'attention' : ''}`}>
      <h3>市场环境</h3>
      <table>
        <thead><tr><th /><th>日期</th><th>风险等级</th><th class="num">建议仓位</th></tr></thead>
        <tbody>
          <tr><td>制定计划时</td><td>{at?.date || '未记录'}</td><td>{level(at)}</td><td class="num">{expo(at)}</td></tr>
          <tr><td>今天</td><td>{now?.date || '—'}</td><td>{level(now)}{now?.regime ? <span class="muted"> · {now.regime}</span> : null}</td><td class="num">{expo(now)}</td></tr>
        </tbody>
      </table>
      {changed && <p class="warn small">市场环境和制定计划时不同了, 建议复核这份计划.</p>}
    </div>
  );
}

function PendingSignals({ code, name, onChanged }) {
  const [items, setItems] = useState(null);
  const [error, setError] = useState(null);
  const load = useCallback(() => get('/api/local/plans/pending-signals', { stock_code: code, stock_name: name }).then((d) => setItems(d.items)).catch(setError), [code]);
  useEffect(() => { load(); }, [load]);
  const act = async (ps, verb) => {
    const res = await post(`/api/local/plans/pending-signal/${verb}`, { stock_code: code, stock_name: name, ps_id: ps.ps_id });
    setError(null);
    await load();
    onChanged(verb === 'ignore' ? '已忽略' : res.pending_id ? `已接受, 排入待执行 #${res.pending_id}` : '已接受');
  };
  return (
    <div class="card plan-card">
      <h3>待确认信号</h3>
      <ErrorNote error={error} />
      {!items ? <Loading /> : items.length ? (
        <table>
          <thead><tr><th>时间</th><th>来源</th><th>建议</th><th class="num">价格</th><th class="num">数量</th><th>理由</th><th /></tr></thead>
          <tbody>
            {items.map((s) => (
              <tr key={s.ps_id} data-ps={s.ps_id}>
                <td>{s.event_date} {s.time}</td>
                <td>{s.source}</td>
                <td class={s.side === 'buy' ? 'up' : s.side === 'sell' ? 'down' : ''}>{s.action || SIDE[s.side]}</td>
                <td class="num">{fmtNum(s.price, 3)}</td>
                <td class="num">{s.quantity ?? '—'}</td>
                <td>{s.reason}</td>
                <td class="row-actions">
                  <ActionButton class="primary" action={() => act(s, 'accept')} onError={setError}>接受</ActionButton>
                  <ActionButton action={() => act(s, 'ignore')} onError={setError}>忽略</ActionButton>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : <p class="muted">没有待确认的信号</p>}
    </div>
  );
}

function PlanView({ code, onChanged }) {
  const [plan, setPlan] = useState(null);
  const [lint, setLint] = useState(null);
  const [review, setReview] = useState(null);
  const [raw, setRaw] = useState(null);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  const load = useCallback(async () => {
    setError(null);
    try {
      const p = await get('/api/local/plans/get', { stock_code: code });
      setPlan(p);
      get('/api/local/plans/lint', { stock_code: code }).then(setLint).catch(() => setLint(null));
      get('/api/local/plans/review', { stock_code: code }).then(setReview).catch(() => setReview(null));
    } catch (e) { setPlan(false); setError(e); }
  }, [code]);
  useEffect(() => { setPlan(null); setRaw(null); load(); }, [load]);

  if (plan === null) return <Loading />;
  if (plan === false) {
    return (
      <div class="pad">
        <ErrorNote error={error} />
        <p class="muted">可以在对话里让 AI 为 {code} 写一份交易计划.</p>
        <Link to={href('/research', { code })}>去看研究文件</Link>
      </div>
    );
  }
  const s = plan.summary || {};
  const adds = (plan.scenarios || []).filter((x) => String(x.category).startsWith('add'));
  const exits = (plan.scenarios || []).filter((x) => !adds.includes(x));
  const cancel = async () => {
    if (!confirm(`取消 ${plan.stock_name} 的监听并删除这份计划?`)) return;
    await post('/api/local/plans/cancel', { stock_code: plan.stock_code, stock_name: plan.stock_name });
    onChanged();
    navigate('/plans');
  };
  return (
    <div class="plan pad">
      <div class="plan-head">
        <h2>{plan.stock_name} <span class="muted">{plan.stock_code}</span></h2>
        <span class="badge">{STATUS[plan.status] || plan.status}</span>
        <span class="badge">意图: {INTENT[plan.intent] || plan.intent}</span>
        <span class="badge">周期: {HORIZON[plan.time_horizon] || plan.time_horizon}</span>
        <div class="spacer" />
        <button onClick={async () => { try { setRaw(raw === null ? (await get('/api/local/plans/raw', { stock_code: code })).text : null); } catch (e) { setError(e); } }}>
          {raw === null ? '看原文' : '看卡片'}
        </button>
        <ActionButton class="danger" action={cancel} onError={setError}>取消计划</ActionButton>
      </div>
      <ErrorNote error={error} onClose={() => setError(null)} />
      {note && <Notice>{note}</Notice>}
      {raw !== null ? <div class="card"><Markdown text={raw} /></div> : (
        <div class="plan-grid">
          <div class="card plan-card">
            <h3>当前操作建议</h3>
            {s.current_action ? (
              <>
                <p><strong class={`stance ${s.current_action.stance}`}>{STANCE[s.current_action.stance] || s.current_action.stance}</strong> {s.current_action.headline}</p>
                {s.current_action.reason && <p class="muted">理由: {s.current_action.reason}</p>}
              </>
            ) : <p class="muted">暂无</p>}
          </div>
          <div class="card plan-card">
            <h3>仓位计划</h3>
            {s.position ? (
              <p class="num-line">目标 <strong>{s.position.target_min_pct != null ? fmtPct(s.position.target_min_pct, 0) : '—'} ~ {s.position.target_max_pct != null ? fmtPct(s.position.target_max_pct, 0) : '—'}</strong>
                <span class="muted"> · 来源 {s.position.source === 'ai' ? 'AI 建议' : s.position.source === 'user' ? '自己定' : s.position.source}</span></p>
            ) : <p class="muted">暂无</p>}
          </div>
          <Scenarios title="出场计划" list={exits} />
          <Scenarios title="加仓计划" list={adds} />
          <div class="card plan-card wide">
            <h3>判断逻辑</h3>
            <Markdown text={plan.thesis || ''} />
          </div>
          <Regime at={plan.regime_at_creation} now={plan.regime_current} />
          <div class="card plan-card">
            <h3>检查结果</h3>
            {!lint ? <Loading /> : lint.issues.length ? (
              <ul class="lint">
                {lint.issues.map((i, n) => (
                  <li key={n} class={i.severity}>
                    <span class="badge">{i.severity === 'error' ? '错误' : i.severity === 'warn' ? '提醒' : i.severity}</span> {i.msg}
                    {i.hint && <div class="muted small">{i.hint}</div>}
                  </li>
                ))}
              </ul>
            ) : <p class="ok">没有发现问题</p>}
          </div>
          {review && (
            <div class="card plan-card">
              <h3>最近一次盘后复核</h3>
              <p><span class="badge">{review.verdict}</span> {review.summary}</p>
              {(review.reasons || []).length > 0 && <ul>{review.reasons.map((r, i) => <li key={i}>{r}</li>)}</ul>}
              {review.suggested_action && <p class="muted">建议: {review.suggested_action}</p>}
            </div>
          )}
          <div class="wide"><PendingSignals code={plan.stock_code} name={plan.stock_name} onChanged={(m) => { setNote(m); onChanged(); }} /></div>
        </div>
      )}
    </div>
  );
}

export function PlansPage({ query }) {
  const [plans, setPlans] = useState(null);
  const [signals, setSignals] = useState({});
  const [error, setError] = useState(null);
  const load = useCallback(() => {
    get('/api/local/plans/list').then(setPlans).catch((e) => { setPlans([]); setError(e); });
    get('/api/local/plans/pending-signals/all').then((d) => setSignals(d.by_stock || {})).catch(() => {});
  }, []);
  useEffect(() => { load(); }, [load]);
  if (!plans) return <Loading />;
  const count = (code) => {
    const v = signals[code];
    return Array.isArray(v) ? v.length : typeof v === 'number' ? v : v?.count || 0;
  };
  return (
    <div class="page split">
      <aside class="list-pane">
        <div class="pane-head"><strong>交易计划</strong><span class="muted small">{plans.length} 份</span></div>
        <ul class="items" aria-label="计划">
          {plans.map((p) => (
            <li key={p.stock_code} class={`item ${query.code === p.stock_code ? 'on' : ''}`} data-code={p.stock_code}
              onClick={() => navigate(href('/plans', { code: p.stock_code }))}>
              <div class="item-main">
                <div class="item-title">{p.stock_name} <span class="muted">{p.stock_code}</span></div>
                <div class="item-sub muted">
                  {STANCE[p.summary?.current_action?.stance] || ''} · {STATUS[p.status] || p.status} · {fmtTime(p._mtime)}
                </div>
              </div>
              {count(p.stock_code) > 0 && <span class="pill" title="待确认信号">{count(p.stock_code)}</span>}
            </li>
          ))}
          {!plans.length && <Empty>还没有交易计划. 在对话里让 AI 写一份.</Empty>}
        </ul>
      </aside>
      <main class="main-pane">
        <ErrorNote error={error} onClose={() => setError(null)} />
        {query.code ? <PlanView key={query.code} code={query.code} onChanged={load} /> : <Empty>选一份计划</Empty>}
      </main>
    </div>
  );
}
