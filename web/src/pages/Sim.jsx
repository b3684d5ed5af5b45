// The simulated account: cash and profit, the loop state, routes with their mode, pending
// orders, per-strategy positions and trades, and the resets.
import { useEffect, useState, useCallback } from 'preact/hooks';
import { get, post, del, call } from '../lib/api.js';
import { fmtNum, fmtPct, fmtTime, trendClass } from '../lib/format.js';
import { ErrorNote, Loading, Empty, ActionButton, Notice } from '../components/ui.jsx';

function Account({ account, onReset, onError }) {
  const [cash, setCash] = useState('');
  return (
    <div class="card">
      <div class="row-between">
        <h3>模拟账户</h3>
        <div class="inline-form">
          <input class="num" aria-label="初始资金" placeholder="初始资金 (元, 留空按设置)" value={cash} onInput={(e) => setCash(e.target.value)} />
          <ActionButton class="danger" onError={onError} action={async () => {
            if (!confirm('重置模拟账户? 所有模拟持仓和成交都会清空.')) return;
            await onReset(cash.trim() === '' ? undefined : Number(cash));
            setCash('');
          }}>重置账户</ActionButton>
        </div>
      </div>
      {!account.exists ? <p class="muted">还没有开模拟账户. 给一只股票挂上模拟策略, 或点重置账户开户.</p> : (
        <div class="stats">
          <div><span class="muted">总资产</span><strong class="num">{fmtNum(account.total_asset)}</strong></div>
          <div><span class="muted">现金</span><strong class="num">{fmtNum(account.cash)}</strong></div>
          <div><span class="muted">持仓市值</span><strong class="num">{fmtNum(account.market_value)}</strong></div>
          <div><span class="muted">盈亏</span><strong class={`num ${trendClass(account.profit)}`}>{fmtNum(account.profit)} ({fmtPct(account.profit_ratio)})</strong></div>
          <div><span class="muted">初始资金</span><strong class="num">{fmtNum(account.initial_cash)}</strong></div>
        </div>
      )}
    </div>
  );
}

function Trades({ strategy }) {
  const [trades, setTrades] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { get('/api/local/sim/trades', { strategy_key: strategy, limit: 50 }).then((d) => setTrades(d.trades)).catch(setError); }, [strategy]);
  if (error) return <ErrorNote error={error} />;
  if (!trades) return <Loading />;
  if (!trades.length) return <p class="muted small">这个策略还没有成交</p>;
  return (
    <table>
      <thead><tr><th>时间</th><th>股票</th><th>方向</th><th class="num">价格</th><th class="num">数量</th><th>理由</th></tr></thead>
      <tbody>
        {trades.map((t, i) => (
          <tr key={t.id ?? i}>
            <td>{fmtTime(t.ts)}</td><td>{t.stock_name || t.stock_code}</td>
            <td class={t.side === 'buy' ? 'up' : 'down'}>{t.side === 'buy' ? '买入' : '卖出'}</td>
            <td class="num">{fmtNum(t.price, 3)}</td><td class="num">{t.quantity ?? t.qty}</td><td class="muted">{t.reason}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function SimPage() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  const [openTrades, setOpenTrades] = useState(null);
  const load = useCallback(async () => {
    try {
      const [account, status, routes, pending, tasks] = await Promise.all([
        get('/api/local/sim/account'), get('/api/local/sim/status'), get('/api/local/sim/routes'),
        get('/api/local/sim/pending'), get('/api/local/sim/tasks'),
      ]);
      setData({ account, status, routes: routes.routes, pending: pending.pending, tasks: tasks.tasks });
    } catch (e) { setError(e); }
  }, []);
  useEffect(() => { load(); }, [load]);
  if (!data) return error ? <div class="pad"><ErrorNote error={error} /></div> : <Loading />;
  const routes = Array.isArray(data.routes) ? data.routes : Object.values(data.routes || {});
  const tasks = Array.isArray(data.tasks) ? data.tasks : Object.values(data.tasks || {});
  const run = async (fn, message) => { const body = await fn(); setNote((body && body.msg) || message); setError(null); await load(); };

  return (
    <div class="page pad sim">
      <ErrorNote error={error} onClose={() => setError(null)} />
      {note && <Notice>{note}</Notice>}
      <Account account={data.account} onError={setError}
        onReset={(initial) => run(() => call('POST', '/api/local/sim/account/reset', { body: initial === undefined ? {} : { initial_cash: initial } }), '账户已重置')} />
      <div class="card">
        <h3>监控</h3>
        <p>{data.status.loop_running ? <span class="ok">信号监控运行中</span> : <span class="muted">信号监控未运行</span>}
          <span class="muted"> · 最近心跳 {data.status.last_tick_at ? fmtTime(data.status.last_tick_at) : '无'} · 今日信号 {(data.status.today_signals || []).length} 条</span></p>
      </div>
      <div class="card">
        <h3>挂载的策略 ({routes.length})</h3>
        {routes.length ? (
          <table>
            <thead><tr><th>股票</th><th>策略</th><th>下单方式</th><th class="num">仓位上限</th><th class="num">止损</th><th>挂载时间</th><th /></tr></thead>
            <tbody>
              {routes.map((r) => (
                <tr key={r.stock_code} data-code={r.stock_code}>
                  <td>{r.stock_name} <span class="muted">{r.stock_code}</span></td>
                  <td>{r.strategy_key}</td>
                  <td>
                    <select aria-label="下单方式" value={r.mode} onChange={(e) => run(() => call('POST', '/api/local/sim/update-mode', { body: { stock_code: r.stock_code, mode: e.target.value } })).catch(setError)}>
                      <option value="auto">自动成交</option>
                      <option value="advise">待确认</option>
                    </select>
                  </td>
                  <td class="num">{fmtPct(r.max_position_pct, 0)}</td>
                  <td class="num">{fmtPct(r.stop_loss_pct, 0)}</td>
                  <td>{fmtTime(r.attached_at)}</td>
                  <td class="row-actions">
                    <ActionButton onError={setError} action={() => run(() => call('DELETE', '/api/local/sim/detach', { query: { stock_code: r.stock_code } }))}>卸载</ActionButton>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : <Empty>还没有挂模拟策略. 在对话里让 AI 给股票挂一个模拟策略试试.</Empty>}
      </div>
      <div class="card">
        <h3>待执行 ({data.pending.length})</h3>
        {data.pending.length ? (
          <table>
            <thead><tr><th>#</th><th>股票</th><th>方向</th><th class="num">信号价</th><th class="num">数量</th><th>到期</th><th>理由</th><th /></tr></thead>
            <tbody>
              {data.pending.map((p) => (
                <tr key={p.id}>
                  <td>{p.id}</td><td>{p.stock_name || p.stock_code}</td>
                  <td class={p.side === 'buy' ? 'up' : 'down'}>{p.side === 'buy' ? '买入' : '卖出'}</td>
                  <td class="num">{fmtNum(p.signal_price, 3)}</td>
                  <td class="num">{p.qty ?? (p.qty_pct != null ? fmtPct(p.qty_pct, 0) : '—')}</td>
                  <td>{fmtTime(p.target_at)}</td><td class="muted">{p.reason}</td>
                  <td><ActionButton onError={setError} action={() => run(() => call('POST', `/api/local/sim/pending/${p.id}/cancel`))}>取消</ActionButton></td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : <p class="muted">没有待执行的单子</p>}
      </div>
      <div class="card">
        <h3>策略 ({tasks.length})</h3>
        {tasks.length ? tasks.map((t) => (
          <div key={t.strategy_key} class="task">
            <div class="row-between">
              <strong>{t.strategy_key}</strong>
              <span class="muted small">成交 {t.total_trades} 笔 · 盈利 {t.win_trades} 笔 · 开始于 {fmtTime(t.started_at)}</span>
              <span class="row-actions">
                <button onClick={() => setOpenTrades(openTrades === t.strategy_key ? null : t.strategy_key)}>成交记录</button>
                <ActionButton class="danger" onError={setError} action={async () => {
                  if (!confirm(`重置策略 ${t.strategy_key}? 持仓, 历史和净值会清空, 账户现金不动.`)) return;
                  await run(() => call('POST', '/api/local/sim/reset', { body: { strategy_key: t.strategy_key } }));
                }}>重置策略</ActionButton>
              </span>
            </div>
            {Object.keys(t.positions || {}).length > 0 && (
              <table>
                <thead><tr><th>持仓</th><th class="num">数量</th><th class="num">成本</th><th class="num">现价</th><th class="num">市值</th><th class="num">浮盈</th></tr></thead>
                <tbody>
                  {Object.entries(t.positions).map(([code, p]) => (
                    <tr key={code}>
                      <td>{p.stock_name || code}</td><td class="num">{p.quantity}</td><td class="num">{fmtNum(p.avg_cost, 3)}</td>
                      <td class="num">{p.last_price == null ? '—' : fmtNum(p.last_price, 3)}</td><td class="num">{fmtNum(p.market_value)}</td>
                      <td class={`num ${trendClass(p.unrealized_pnl)}`}>{fmtNum(p.unrealized_pnl)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
            {openTrades === t.strategy_key && <Trades strategy={t.strategy_key} />}
          </div>
        )) : <p class="muted">还没有策略</p>}
      </div>
    </div>
  );
}
