// Ctrl/Cmd+K: jump to a stock or project by name or code.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { get } from '../lib/api.js';
import { navigate, href } from '../lib/router.jsx';
import { typeLabel } from '../lib/projects.js';

export function QuickOpen() {
  const [open, setOpen] = useState(false);
  const [projects, setProjects] = useState([]);
  const [q, setQ] = useState('');
  const [index, setIndex] = useState(0);
  const input = useRef(null);
  // a layout effect: the shortcut works from the moment the shell is on
  // screen, not one frame later
  useLayoutEffect(() => {
    const onKey = (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        setOpen(true);
        setQ('');
        setIndex(0);
        get('/api/local/projects/list').then((d) => setProjects(d.projects)).catch(() => {});
      }
    };
    addEventListener('keydown', onKey);
    return () => removeEventListener('keydown', onKey);
  }, []);
  useEffect(() => { if (open) input.current?.focus(); }, [open]);
  if (!open) return null;
  const needle = q.trim().toLowerCase();
  const hits = projects.filter((p) => !needle || p.name.toLowerCase().includes(needle) || (p.code || '').toLowerCase().includes(needle)).slice(0, 8);
  const code = /^[0-9A-Za-z.]+\.(HK|US|TW|TWO|KO|KQ|INDX|SH|SZ)$/i.test(q.trim()) ? q.trim().toUpperCase() : null;
  const go = (p) => { setOpen(false); navigate(p ? href('/research', { p: p.key }) : href('/research', { code })); };
  return (
    <div class="overlay" onClick={() => setOpen(false)}>
      <div class="quick-open card" onClick={(e) => e.stopPropagation()}>
        <input ref={input} placeholder="输入股票名称, 代码或项目名" value={q}
          onInput={(e) => { setQ(e.target.value); setIndex(0); }}
          onKeyDown={(e) => {
            if (e.key === 'Escape') { e.preventDefault(); setOpen(false); }
            if (e.key === 'ArrowDown') { e.preventDefault(); setIndex((i) => Math.min(i + 1, hits.length - 1)); }
            if (e.key === 'ArrowUp') { e.preventDefault(); setIndex((i) => Math.max(i - 1, 0)); }
            if (e.key === 'Enter') { if (hits[index]) go(hits[index]); else if (code) go(null); }
          }} />
        <ul>
          {hits.map((p, i) => (
            <li key={p.key} class={i === index ? 'on' : ''} onClick={() => go(p)}>
              {p.name} <span class="muted small">{typeLabel(p.type)} {p.code || ''}</span>
            </li>
          ))}
          {!hits.length && <li class="muted">{code ? `回车打开 ${code}` : '没有匹配的项目'}</li>}
        </ul>
      </div>
    </div>
  );
}
