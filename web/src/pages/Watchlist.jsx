// Watchlists: stocks with the broker mirror's prices (marked when the snapshot is stale) and
// sectors or concepts.
import { useEffect, useState, useCallback } from 'preact/hooks';
import { call } from '../lib/api.js';
import { href, Link } from '../lib/router.jsx';
import { fmtNum, fmtTime, trendClass } from '../lib/format.js';
import { ErrorNote, Loading, Empty, ActionButton } from '../components/ui.jsx';

// The day's change from the last price and the previous close (the feed's percentage may be null).
export function dayChange(q) {
  if (!q || !(q.price > 0) || !(q.prev_close > 0)) return null;
  return (q.price - q.prev_close) / q.prev_close;
}

function Stocks({ onError }) {
  const [items, setItems] = useState(null);
  const [quotes, setQuotes] = useState({});
  const [asof, setAsof] = useState(null);
  const [code, setCode] = useState('');
  const load = useCallback(async () => {
    const res = await call('GET', '/api/trade/watchlist');
    const list = res.data || [];
    setItems(list);
    const codes = list.filter((x) => x.is_active !== false).map((x) => x.stock_code);
    if (!codes.length) return;
    try {
      const q = await call('GET', '/api/trade/realtime-quotes', { query: { codes: codes.join(',') } });
      if (q && q.data && typeof q.data === 'object' && !Array.isArray(q.data)) {
        setQuotes(q.data);
        setAsof({ time: q.snapshot_update_time, stale: q.snapshot_stale !== false });
      }
    } catch { setQuotes({}); setAsof(null); }
  }, []);
  useEffect(() => { load().catch(onError); }, [load]);
  if (!items) return <Loading />;
  const add = async () => {
    if (!code.trim()) throw new Error('请输入股票代码, 如 00700.HK');
    await call('POST', '/api/trade/watchlist', { body: { stock_code: code.trim() } });
    setCode('');
    await load();
  };
  return (
    <section class="card">
      <div class="row-between">
        <h3>自选股 ({items.length})</h3>
        {asof && <span class={`freshness ${asof.stale ? 'warn' : 'ok'}`}>{asof.stale ? `价格不是实时: 快照 ${fmtTime(asof.time) || '时间未知'}` : `实时 · ${fmtTime(asof.time)}`}</span>}
      </div>
      <table>
        <thead><tr><th>股票</th><th class="num">价格</th><th class="num">涨跌</th><th>加入时间</th><th /></tr></thead>
        <tbody>
          {items.map((s) => {
            const q = quotes[s.stock_code];
            const ch = dayChange(q);
            return (
              <tr key={s.stock_code} class={s.is_active === false ? 'muted' : ''} data-code={s.stock_code}>
                <td><Link to={href('/research', { code: s.stock_code })}>{s.stock_name}</Link> <span class="muted small">{s.stock_code}</span></td>
                <td class="num">{q ? fmtNum(q.price, 3) : '—'}</td>
                <td class={`num ${trendClass(ch)}`}>{ch === null ? '—' : `${ch > 0 ? '+' : ''}${(ch * 100).toFixed(2)}%`}</td>
                <td>{fmtTime(s.created_at)}</td>
                <td class="row-actions">
                  <ActionButton onError={onError} action={async () => { await call('PUT', `/api/trade/watchlist/${encodeURIComponent(s.stock_code)}`, { body: { is_active: s.is_active === false } }); await load(); }}>
                    {s.is_active === false ? '显示' : '隐藏'}
                  </ActionButton>
                  <ActionButton class="danger" onError={onError} action={async () => { await call('DELETE', `/api/trade/watchlist/${encodeURIComponent(s.stock_code)}`); await load(); }}>删除</ActionButton>
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {!items.length && <Empty>还没有自选股</Empty>}
      <div class="inline-form">
        <input aria-label="股票代码" placeholder="股票代码, 如 00700.HK" value={code} onInput={(e) => setCode(e.target.value)} />
        <ActionButton action={add} onError={onError}>加入自选</ActionButton>
      </div>
    </section>
  );
}

function Sectors({ onError }) {
  const [items, setItems] = useState(null);
  const [name, setName] = useState('');
  const [type, setType] = useState('sector');
  const load = useCallback(() => call('GET', '/api/trade/quarro/sector-watchlist').then((r) => setItems(r.data || [])), []);
  useEffect(() => { load().catch(onError); }, [load]);
  if (!items) return <Loading />;
  return (
    <section class="card">
      <h3>自选板块 / 概念 ({items.length})</h3>
      <ul class="chips sector-list">
        {items.map((s) => (
          <li key={s.item_name} class="chip">
            {s.item_name} <span class="muted small">{s.item_type === 'concept' ? '概念' : '板块'}</span>
            <ActionButton class="ghost small-btn" onError={onError}
              action={async () => { await call('DELETE', `/api/trade/quarro/sector-watchlist/${encodeURIComponent(s.item_name)}`); await load(); }}>×</ActionButton>
          </li>
        ))}
      </ul>
      {!items.length && <Empty>还没有自选板块</Empty>}
      <div class="inline-form">
        <input aria-label="板块名称" placeholder="板块或概念名称" value={name} onInput={(e) => setName(e.target.value)} />
        <select value={type} onChange={(e) => setType(e.target.value)}><option value="sector">板块</option><option value="concept">概念</option></select>
        <ActionButton onError={onError} action={async () => {
          if (!name.trim()) throw new Error('请输入名称');
          await call('POST', '/api/trade/quarro/sector-watchlist', { body: { item_name: name.trim(), item_type: type } });
          setName('');
          await load();
        }}>加入</ActionButton>
      </div>
    </section>
  );
}

export function WatchlistPage() {
  const [error, setError] = useState(null);
  return (
    <div class="page pad watchlist">
      <ErrorNote error={error} onClose={() => setError(null)} />
      <Stocks onError={setError} />
      <Sectors onError={setError} />
    </div>
  );
}
