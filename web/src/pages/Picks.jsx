// A stock-pick board the agent saved ("open:picks/<token>").
import { useEffect, useState } from 'preact/hooks';
import { get } from '../lib/api.js';
import { href, Link } from '../lib/router.jsx';
import { fmtTime } from '../lib/format.js';
import { ErrorNote, Loading } from '../components/ui.jsx';

export function PicksPage({ path }) {
  const token = decodeURIComponent(path.slice('/picks/'.length));
  const [pick, setPick] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    fetchPick(token).then(setPick).catch(setError);
  }, [token]);
  if (error) return <div class="pad"><ErrorNote error={error} /></div>;
  if (!pick) return <Loading />;
  const stocks = pick.stocks || [];
  return (
    <div class="page pad">
      <h2>{pick.title}</h2>
      {pick.condition && <p class="muted">条件: {pick.condition}</p>}
      <p class="muted small">{stocks.length} 只 · 生成于 {fmtTime(pick.created_at)} · 有效至 {fmtTime(pick.expires_at)}</p>
      <div class="card">
        <table>
          <thead><tr><th>股票</th><th>代码</th><th>理由</th><th /></tr></thead>
          <tbody>
            {stocks.map((s) => (
              <tr key={s.code}>
                <td>{s.name}</td><td>{s.code}</td><td>{s.reason}</td>
                <td><Link to={href('/research', { code: s.code })}>研究</Link></td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

// The picks routes answer their own shape (not always the plain envelope): take data when present.
async function fetchPick(token) {
  const d = await get(`/api/local/picks/${encodeURIComponent(token)}`);
  return d && d.pick ? d.pick : d;
}
