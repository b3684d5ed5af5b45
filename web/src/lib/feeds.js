// The notification feeds and the archivist's writes, polled about every 30 s with since_id = the
// highest id already shown; what was seen is remembered per user and mode in the browser.
import { get } from './api.js';
import { auth } from './auth.js';
import { signal } from './signal.js';

export const FEEDS = [
  { key: 'archivist', path: '/api/local/archivist/recent', label: 'AI 归档' },
  { key: 'trade', path: '/api/local/notifications/trade', label: '今日成交' },
  { key: 'plan-review', path: '/api/local/notifications/plan-review', label: '计划复核' },
  { key: 'repo', path: '/api/local/notifications/repo', label: '提醒' },
];

const scope = () => (auth.value ? `${auth.value.user}:${auth.value.mode}` : '');
function seenKey(feed) { return `kovra.seen.${scope()}.${feed}`; }
export function seenId(feed) { return Number(localStorage.getItem(seenKey(feed)) || 0); }
export function markSeen(feed, id) { if (id > seenId(feed)) localStorage.setItem(seenKey(feed), String(id)); }

// {feed key: items, newest first}; unread count derives from seenId.
export const feedItems = signal({});
export const feedErrors = signal({});

export async function pollFeeds() {
  if (!auth.value) return;
  const items = { ...feedItems.value };
  const errors = {};
  await Promise.all(FEEDS.map(async (f) => {
    try {
      const known = items[f.key] || [];
      const since = known.length ? Math.max(...known.map((x) => x.id)) : 0;
      const d = await get(f.path, { since_id: since, limit: 50 });
      items[f.key] = [...(d.items || []), ...known].slice(0, 100);
    } catch (e) { errors[f.key] = e.message; }
  }));
  feedItems.value = items;
  feedErrors.value = errors;
}

export function unreadCount() {
  let n = 0;
  for (const f of FEEDS) n += (feedItems.value[f.key] || []).filter((x) => x.id > seenId(f.key)).length;
  return n;
}

let timer = 0;
export function startPolling() {
  clearInterval(timer);
  feedItems.value = {};
  pollFeeds();
  timer = setInterval(pollFeeds, 30000);
}
