// The notice board: the archivist's writes (with undo) and the notification feeds.
import { useEffect, useState } from 'preact/hooks';
import { post } from '../lib/api.js';
import { useSignal } from '../lib/signal.js';
import { href, Link } from '../lib/router.jsx';
import { FEEDS, feedItems, feedErrors, pollFeeds, seenId, markSeen } from '../lib/feeds.js';
import { fmtTime } from '../lib/format.js';
import { ErrorNote, Empty, ActionButton } from '../components/ui.jsx';

function ArchivistItem({ it, onError }) {
  const [status, setStatus] = useState(it.status);
  const [msg, setMsg] = useState('');
  const revert = async () => {
    const res = await post(`/api/local/archivist/${it.id}/revert`);
    setStatus('reverted');
    setMsg(res?.msg || '已撤销');
  };
  return (
    <li class="feed-item" data-id={it.id}>
      <div class="row-between">
        <span><span class="badge">{it.action_type === 'create' ? '新建' : '更新'}</span>{' '}
          <Link to={href('/research', { p: it.project_key, f: it.file_name })}>{it.project_key.split('/')[1]} / {it.file_name}</Link></span>
        <span class="muted small">{fmtTime(it.created_at)}</span>
      </div>
      {it.reason && <div class="small">{it.reason}{it.confidence != null && <span class="muted"> (把握 {it.confidence})</span>}</div>}
      <div class="muted small preview">{it.after_preview}</div>
      {status === 'applied' ? <ActionButton action={revert} onError={onError}>撤销这次归档</ActionButton>
        : <span class="muted small">{msg || '已撤销'}</span>}
    </li>
  );
}

function FeedItem({ feed, it }) {
  if (feed === 'trade') {
    return (
      <li class="feed-item">
        <div class="row-between"><span class={it.side === 'buy' ? 'up' : 'down'}>{it.stock_name} {it.stock_code}</span><span class="muted small">{it.ts}</span></div>
        <div class="small">{it.reason}</div>
      </li>
    );
  }
  if (feed === 'plan-review') {
    return (
      <li class="feed-item">
        <div class="row-between">
          <Link to={href('/plans', { code: it.stock_code })}>{it.stock_name} {it.stock_code}</Link>
          <span class="badge">{it.verdict === 'invalidated' ? '计划失效' : '需要调整'}</span>
        </div>
        <div class="small">{it.summary}</div>
        {it.suggested_action && <div class="muted small">建议: {it.suggested_action}</div>}
      </li>
    );
  }
  return <li class="feed-item small">{JSON.stringify(it)}</li>;
}

export function FeedsPage() {
  const items = useSignal(feedItems);
  const errors = useSignal(feedErrors);
  const [error, setError] = useState(null);
  const [seen] = useState(() => Object.fromEntries(FEEDS.map((f) => [f.key, seenId(f.key)])));
  useEffect(() => { pollFeeds(); }, []);
  // opening the board marks everything shown as read
  useEffect(() => {
    for (const f of FEEDS) {
      const list = items[f.key] || [];
      if (list.length) markSeen(f.key, Math.max(...list.map((x) => x.id)));
    }
  }, [items]);
  return (
    <div class="page pad feeds">
      <ErrorNote error={error} onClose={() => setError(null)} />
      <div class="feed-grid">
        {FEEDS.map((f) => (
          <section key={f.key} class="card" data-feed={f.key}>
            <h3>{f.label}</h3>
            {errors[f.key] && <ErrorNote error={errors[f.key]} />}
            <ul class="feed">
              {(items[f.key] || []).map((it) => (
                <div key={it.id} class={it.id > seen[f.key] ? 'unread' : ''}>
                  {f.key === 'archivist' ? <ArchivistItem it={it} onError={setError} /> : <FeedItem feed={f.key} it={it} />}
                </div>
              ))}
            </ul>
            {!(items[f.key] || []).length && <Empty>暂无</Empty>}
          </section>
        ))}
      </div>
    </div>
  );
}
