// The portfolio: account totals with the age of the data, positions, market mood, counts of
// routes, plans and signals, and the asset curve. Live prices come from the broker mirror; a
// stale or offline snapshot is labelled as such, never shown as live.
import { useEffect, useState, useMemo } from 'preact/hooks';
import { call } from '../lib/api.js';
import { href, Link } from '../lib/router.jsx';
import { fmtNum, fmtPct, fmtTime, trendClass } from '../lib/format.js';
import { LineChart } from '../components/Chart.jsx';
import { ErrorNote, Loading, Empty } from '../components/ui.jsx';

function freshness(acc) {
  if (!acc) return { cls: 'warn', text: '没有账户数据' };
  if (acc.asset_unavailable) return { cls: 'warn', text: '账户数据暂不可用' };
  if (acc.offline) return { cls: 'warn', text: `离线: 显示 ${acc.snapshot_date || ''} 收盘快照${acc.days_ago != null ? ` (${acc.days_ago} 天前)` : ''}` };
  if (acc.stale) return { cls: 'warn', text: `数据不是最新: 快照时间 ${fmtTime(acc.snapshot_time) || acc.snapshot_time || '未知'}` };
  if (acc.exists === false) return { cls: 'muted', text: '还没有模拟账户' };
  if (acc.exists === true) return { cls: 'ok', text: '模拟账户' };
  return { cls: 'ok', text: '实时 (券商镜像)' };
}

function History() {
  const [data, setData] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { call('GET', '/api/local/portfolio/history', { query: { days: 90 } }).then(setData).catch(setError); }, []);
  const chart = useMemo(() => {
    const curve = data?.data?.curve || [];
    if (!curve.length) return null;
    return {
      xs: curve.map((p) => Date.parse(p.snapshot_date + 'T00:00:00+08:00') / 1000),
      series: [{ label: '总资产', values: curve.map((p) => p.total_asset) }, { label: '持仓市值', values: curve.map((p) => p.market_value) }],
    };
  }, [data]);
  if (error) return <ErrorNote error={error} />;
  if (!data) return <Loading />;
  return (
    <>
      <p class="muted small">{data.summary}</p>
      {chart ? <LineChart xs={chart.xs} series={chart.series} /> : <Empty>还没有资产曲线</Empty>}
    </>
  );
}

export function PortfolioPage() {
  const [res, setRes] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => { call('GET', '/api/local/portfolio/overview').then(setRes).catch(setError); }, []);
  if (error) return <div class="pad"><ErrorNote error={error} /></div>;
  if (!res) return <Loading />;
  const d = res.data || {};
  const acc = d.account;
  const f = freshness(acc);
  const mood = d.market_mood || {};
  // the broker's own totals; the sums of the positions only where the broker gave none
  const total = acc ? (acc.total_asset > 0 ? acc.total_asset : acc.total_asset_calc) : null;
  const market = acc ? (acc.market_value > 0 ? acc.market_value : acc.market_value_calc) : null;
  return (
    <div class="page pad portfolio">
      {res.summary && <p class="summary">{res.summary}</p>}
      <div class="card">
        <div class="row-between">
          <h3>账户</h3>
          <span class={`freshness ${f.cls}`} data-freshness={f.cls}>{f.text}</span>
        </div>
        <div class="stats">
          <div><span class="muted">总资产</span><strong class="num">{fmtNum(total)}</strong></div>
          <div><span class="muted">现金</span><strong class="num">{fmtNum(acc?.cash)}</strong></div>
          <div><span class="muted">持仓市值</span><strong class="num">{fmtNum(market)}</strong></div>
          <div><span class="muted">持仓</span><strong class="num">{d.positions_count ?? 0} 只</strong></div>
          <div><span class="muted">币种</span><strong>{acc?.currency || '—'}</strong></div>
        </div>
      </div>
      <div class="cards">
        <div class="card">
          <h3>市场情绪</h3>
          <p><strong>{mood.level_text || '数据不可用'}</strong>{mood.vix != null && <span class="muted"> · VIX {fmtNum(mood.vix)}</span>}</p>
          {mood.hint && <p class="muted small">{mood.hint}</p>}
        </div>
        <div class="card">
          <h3>计划与监控</h3>
          <p class="small">
            <Link to="/plans">交易计划 {d.active_plans_count ?? 0} 份</Link> · 待确认信号 {d.pending_signals_count ?? 0} 条<br />
            实盘监控 {d.live_routes_count ?? 0} 只 · <Link to="/sim">模拟盘 {d.sim_routes_count ?? 0} 只</Link> · 自选 {d.watchlist_count ?? '—'} 只
          </p>
        </div>
      </div>
      <div class="card">
        <h3>持仓</h3>
        {d.positions && d.positions.length ? (
          <table>
            <thead><tr><th>股票</th><th class="num">数量</th><th class="num">成本</th><th class="num">现价</th><th class="num">市值</th><th class="num">浮盈</th><th class="num">收益率</th></tr></thead>
            <tbody>
              {d.positions.map((p, i) => (
                <tr key={p.stock_code + i}>
                  <td><Link to={href('/research', { code: p.stock_code })}>{p.stock_name || p.stock_code}</Link>
                    {p.stock_name && p.stock_name !== p.stock_code && <span class="muted small"> {p.stock_code}</span>}</td>
                  <td class="num">{p.volume}</td>
                  <td class="num">{fmtNum(p.cost_price, 3)}</td>
                  <td class="num">{fmtNum(p.current_price, 3)}{p.price_source === 'stale' && <span class="warn small" title={`价格时间 ${p.price_asof || ''}`}> (旧)</span>}</td>
                  <td class="num">{fmtNum(p.market_value)}</td>
                  <td class={`num ${trendClass(p.profit)}`}>{fmtNum(p.profit)}</td>
                  <td class={`num ${trendClass(p.profit_ratio)}`}>{fmtPct(p.profit_ratio)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : <Empty>{acc?.positions_unavailable ? '快照里有持仓, 但明细缺失' : '没有持仓'}</Empty>}
      </div>
      <div class="card">
        <h3>资产曲线 (近 90 天)</h3>
        <History />
      </div>
    </div>
  );
}
