// Calls to the local server. Every call carries the log-in token; answers in the response
// envelope ({code, msg, data}) give their data, failures throw ApiError with the server's own
// message so pages can show it as it is.
import { auth, authHeader } from './auth.js';
import { signal } from './signal.js';

export class ApiError extends Error {
  constructor(message, status, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

// Set when the server says the log-in is missing or expired; the shell asks to log in again.
export const loginExpired = signal(false);

function url(path, query) {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) q.set(k, String(v));
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

function messageOf(body, status) {
  if (body && typeof body === 'object') {
    const m = body.msg || body.error || body.detail || body.message;
    if (m) return typeof m === 'string' ? m : JSON.stringify(m);
  }
  if (status === 0) return '连不上本地服务, 请确认 KovraTrade 仍在运行';
  return `请求失败 (HTTP ${status})`;
}

// Returns the whole parsed body (envelope or plain object).
export async function call(method, path, { query, body, form, signal: abort } = {}) {
  const headers = { ...authHeader() };
  let payload;
  if (form) payload = form;
  else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url(path, query), { method, headers, body: payload, signal: abort });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(messageOf(null, 0), 0, null);
  }
  const text = await res.text();
  let parsed = null;
  try { parsed = text ? JSON.parse(text) : null; } catch { parsed = null; }
  // a GET of a route this server does not have is answered with the UI's own page
  if (res.ok && text && parsed === null) throw new ApiError(`本地服务没有这个接口 (${path}), 可能需要升级`, 404, null);
  const failed = !res.ok || (parsed && typeof parsed.code === 'number' && parsed.code >= 400);
  if (failed) {
    if (res.status === 401 && auth.value) loginExpired.value = true;
    throw new ApiError(messageOf(parsed, res.status), res.status, parsed);
  }
  return parsed;
}

// For envelope routes: the data.
export async function get(path, query, opts) { return (await call('GET', path, { query, ...opts }))?.data; }
export async function post(path, body, opts) { return (await call('POST', path, { body, ...opts }))?.data; }
export async function patch(path, body) { return (await call('PATCH', path, { body }))?.data; }
export async function del(path, query) { return (await call('DELETE', path, { query }))?.data; }
