// In-app navigation with real paths (the server answers index.html for every page path).
import { signal } from './signal.js';

function current() {
  return { path: location.pathname, query: Object.fromEntries(new URLSearchParams(location.search)) };
}

export const route = signal(current());

export function navigate(to, { replace = false } = {}) {
  if (to === location.pathname + location.search) return;
  history[replace ? 'replaceState' : 'pushState'](null, '', to);
  route.value = current();
}

addEventListener('popstate', () => { route.value = current(); });

export function href(path, query) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== undefined && v !== null && v !== '') q.set(k, v);
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

// Where an "open:" link of a model answer leads inside the app.
export function openTarget(target) {
  const t = target.replace(/^open:/, '');
  const [head, ...rest] = t.split('/');
  const tail = rest.join('/');
  switch (head) {
    case 'sessions': return href('/chat', { s: tail });
    case 'picks': return `/picks/${encodeURIComponent(tail)}`;
    case 'trade-plans': return href('/plans', { code: tail });
    case 'stocks': return href('/research', { code: tail });
    case 'files': {
      const parts = tail.split('/');
      return parts.length >= 3 ? href('/research', { p: parts.slice(0, 2).join('/'), f: parts.slice(2).join('/') })
        : href('/research', { p: tail });
    }
    case 'feature':
      if (tail === 'sim') return '/sim';
      if (tail === 'trade-plans') return '/plans';
      if (tail === 'holdings') return '/portfolio';
      return href('/unavailable', { what: t });
    default:
      return href('/unavailable', { what: t });
  }
}

export function Link({ to, children, onClick: then, ...rest }) {
  const onClick = (e) => {
    if (then) then(e);
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey) return;
    e.preventDefault();
    navigate(to);
  };
  return <a href={to} onClick={onClick} {...rest}>{children}</a>;
}
