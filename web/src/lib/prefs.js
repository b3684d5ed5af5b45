// Preferences of this browser: theme and the colour of rising prices.
import { signal } from './signal.js';

const KEY = 'kovra.prefs';
const defaults = { theme: matchMedia?.('(prefers-color-scheme: dark)').matches ? 'dark' : 'light', upColor: 'red' };

function load() {
  try { return { ...defaults, ...JSON.parse(localStorage.getItem(KEY) || '{}') }; } catch { return { ...defaults }; }
}

export const prefs = signal(load());
prefs.subscribe((v) => localStorage.setItem(KEY, JSON.stringify(v)));

export function applyPrefs() {
  const el = document.documentElement;
  el.dataset.theme = prefs.value.theme;
  el.dataset.up = prefs.value.upColor;
}
applyPrefs();
