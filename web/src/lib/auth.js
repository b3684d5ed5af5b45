// The log-in token: kept in the browser, mirrored to the server's token file after every log-in,
// mode switch and log-out so that background work knows the user. The user and the mode are read
// from the token's payload (the cloud verifies the token; we only read it).
import { signal } from './signal.js';

const KEY = 'kovra.token';

export function decodeToken(token) {
  try {
    const part = token.split('.')[1];
    const b64 = part.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(part.length / 4) * 4, '=');
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    const user = String(claims.sub || claims.user_id || '');
    const m = String(claims.mode || '').trim().toLowerCase();
    return user ? { user, mode: m === 'sim' ? 'sim' : 'live' } : null;
  } catch {
    return null;
  }
}

function load() {
  const token = localStorage.getItem(KEY) || '';
  const who = token ? decodeToken(token) : null;
  return who ? { token, ...who } : null;
}

// null while logged out, else {token, user, mode}
export const auth = signal(load());

export function authHeader() {
  const a = auth.value;
  return a ? { Authorization: `Bearer ${a.token}` } : {};
}

async function saveToken(token) {
  const res = await fetch('/api/local/save-token', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    body: JSON.stringify({ token }),
  });
  const body = await res.json().catch(() => null);
  if (!res.ok) throw new Error((body && body.msg) || `保存登录状态失败 (HTTP ${res.status})`);
}

// Asks the cloud (through the server's forwarder) for a token. The cloud's answer keeps the
// envelope shape; a refusal carries its own message.
async function requestToken(fields, current) {
  const res = await fetch('/api/auth/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...(current ? { Authorization: `Bearer ${current}` } : {}) },
    body: JSON.stringify(fields),
  });
  const body = await res.json().catch(() => null);
  const token = body && body.data && body.data.token;
  if (!res.ok || !token) {
    const msg = (body && (body.msg || body.error || body.detail)) || `HTTP ${res.status}`;
    throw new Error(`登录失败: ${msg}`);
  }
  return token;
}

export async function useToken(token) {
  token = token.trim();
  const who = decodeToken(token);
  if (!who) throw new Error('登录凭证格式不对 (应为 JWT)');
  await saveToken(token);
  localStorage.setItem(KEY, token);
  auth.value = { token, ...who };
}

export async function login(userId, password, mode) {
  await useToken(await requestToken({ user_id: userId, password, mode }));
}

// The mode lives in the token, so switching asks the cloud for a token of the other mode.
export async function switchMode(mode) {
  const a = auth.value;
  if (!a || a.mode === mode) return;
  await useToken(await requestToken({ user_id: a.user, mode }, a.token));
}

export async function logout() {
  localStorage.removeItem(KEY);
  auth.value = null;
  await saveToken('').catch(() => {});
}
