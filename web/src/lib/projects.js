// How a project's files are reached: stock and sector projects through the stock-file routes
// (undo, checkpoints, uploads, PDF text), the other types through the plain project file routes.
import { get, post, del, call } from './api.js';

export const TYPES = [
  ['stock', '个股'], ['sector', '板块'], ['theme', '主题'], ['strategy', '策略'], ['reflection', '复盘'], ['unclassified', '未分类'],
];
export const typeLabel = (t) => (TYPES.find((x) => x[0] === t) || [t, t])[1];

export function stockKeyOf(p) {
  if (!p) return '';
  if (p.type === 'stock' && p.code) return p.code;
  if (p.type === 'sector') return 'sector_' + p.dirname;
  return '';
}

export function filesApi(p) {
  const sk = stockKeyOf(p);
  if (sk) {
    return {
      rich: true,
      list: async () => (await get('/api/local/stock-files/list', { stock_code: sk })).files,
      read: (name) => get('/api/local/stock-files/read', { stock_code: sk, name }),
      write: async (name, content) => {
        const body = await call('POST', '/api/local/stock-files/write', { body: { stock_code: sk, name, content } });
        return { ...body.data, mutation: body.mutation };
      },
      undo: (name, backup_id) => post('/api/local/stock-files/undo-write', { stock_code: sk, name, backup_id }),
      remove: (name) => del('/api/local/stock-files', { stock_code: sk, name }),
      checkpoint: () => post('/api/local/stock-files/checkpoint/take', { stock_code: sk, stock_name: p.name }),
      restore: (checkpoint_id) => post('/api/local/stock-files/checkpoint/restore', { stock_code: sk, checkpoint_id }),
      upload: (file) => {
        const form = new FormData();
        form.append('stock_code', sk);
        form.append('file', file);
        return call('POST', '/api/local/stock-files/upload', { form }).then((b) => b.data);
      },
      skeleton: () => (p.type === 'sector'
        ? post('/api/local/stock-files/ensure-sector-skeleton', { sector_name: p.name })
        : post('/api/local/stock-files/ensure-skeleton', { stock_code: sk, stock_name: p.name })),
    };
  }
  return {
    rich: false,
    list: async () => (await get('/api/local/projects/files/list', { key: p.key })).files,
    read: (name) => get('/api/local/projects/files/read', { key: p.key, name }),
    write: (name, content) => post('/api/local/projects/files/write', { key: p.key, name, content }),
    remove: (name) => del('/api/local/projects/files', { key: p.key, name }),
  };
}

// Checkpoints taken from this browser, newest first, per project (the server keeps the 20
// newest; it has no listing route, so the browser remembers the ids it was given).
const CP_KEY = 'kovra.checkpoints';
export function knownCheckpoints(projectKey) {
  try { return (JSON.parse(localStorage.getItem(CP_KEY) || '{}')[projectKey] || []); } catch { return []; }
}
export function rememberCheckpoint(projectKey, cp) {
  let all = {};
  try { all = JSON.parse(localStorage.getItem(CP_KEY) || '{}'); } catch { all = {}; }
  all[projectKey] = [cp, ...(all[projectKey] || []).filter((c) => c.checkpoint_id !== cp.checkpoint_id)].slice(0, 20);
  localStorage.setItem(CP_KEY, JSON.stringify(all));
}
