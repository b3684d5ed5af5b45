// Renders untrusted Markdown (sanitised), turns ask blocks into buttons and follows "open:"
// links and report links inside the app.
import { useEffect, useRef } from 'preact/hooks';
import { renderMarkdown } from '../lib/markdown.js';
import { navigate, openTarget } from '../lib/router.jsx';

// A project file's front matter (between "---" lines at the top) shown as a small table.
export function splitFrontMatter(text) {
  const m = /^---\r?\n([\s\S]*?)\r?\n---\r?\n?/.exec(text || '');
  if (!m) return { fields: null, body: text };
  const fields = [];
  for (const line of m[1].split(/\r?\n/)) {
    const kv = /^([A-Za-z_][\w-]*):\s?(.*)$/.exec(line);
    if (kv) fields.push([kv[1], kv[2]]);
  }
  return { fields, body: text.slice(m[0].length) };
}

export function Document({ text }) {
  const { fields, body } = splitFrontMatter(text);
  return (
    <div class="doc">
      {fields && fields.length > 0 && (
        <details class="front-matter">
          <summary>文件信息</summary>
          <table>{fields.map(([k, v]) => <tr key={k}><th>{k}</th><td>{v}</td></tr>)}</table>
        </details>
      )}
      <Markdown text={body} />
    </div>
  );
}

export function Markdown({ text, onAsk, class: cls = '' }) {
  const ref = useRef(null);
  const html = renderMarkdown(text);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    for (const block of el.querySelectorAll('.ask-block:not([data-done])')) {
      block.setAttribute('data-done', '1');
      let ask;
      try { ask = JSON.parse(block.getAttribute('data-ask')); } catch { continue; }
      if (ask.question) {
        const q = document.createElement('div');
        q.className = 'ask-question';
        q.textContent = ask.question;
        block.appendChild(q);
      }
      const row = document.createElement('div');
      row.className = 'ask-options';
      for (const opt of ask.options) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'ask-option';
        b.textContent = opt;
        b.disabled = !onAsk;
        b.addEventListener('click', () => onAsk && onAsk(opt));
        row.appendChild(b);
      }
      block.appendChild(row);
    }
  });
  const onClick = (e) => {
    const a = e.target.closest && e.target.closest('a');
    if (!a) return;
    const raw = a.getAttribute('href') || '';
    if (raw.startsWith('open:')) {
      e.preventDefault();
      navigate(openTarget(raw));
    } else if (raw.startsWith('/api/agent/reports/')) {
      e.preventDefault();
      navigate('/report/' + raw.slice('/api/agent/reports/'.length));
    } else if (raw.startsWith('/') && !raw.startsWith('//') && !raw.startsWith('/api/')) {
      e.preventDefault();
      navigate(raw);
    }
  };
  return <div ref={ref} class={`md ${cls}`} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
