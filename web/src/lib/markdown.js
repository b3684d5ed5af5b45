// Markdown from the model, from project files and from the cloud is untrusted: it is turned
// into HTML by marked and then cleaned by DOMPurify (no script, no event handlers, no
// javascript: or other active URLs, no frames, no forms, no inline styles that could
// cover the page). Ask blocks (```ask {json}```) become
// placeholders that the Markdown component turns into buttons; "open:" links stay as links
// that the app follows itself.
import { Marked } from 'marked';
import DOMPurify from 'dompurify';

const marked = new Marked({ gfm: true, breaks: true });

marked.use({
  renderer: {
    code(token) {
      // the routing block is for the server (it files the chat into a project), not for reading
      if (/^routing\b/i.test((token.lang || '').trim())) return '';
      if ((token.lang || '').trim() === 'ask') {
        const ask = parseAsk(token.text);
        if (ask) return `<div class="ask-block" data-ask="${escapeAttr(JSON.stringify(ask))}"></div>`;
      }
      return false; // the default rendering
    },
  },
});

function escapeAttr(s) {
  return s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function parseAsk(text) {
  try {
    const v = JSON.parse(text);
    if (!v || typeof v !== 'object') return null;
    const options = Array.isArray(v.options) ? v.options.filter((o) => typeof o === 'string' && o.trim()) : [];
    if (!options.length) return null;
    return { question: typeof v.question === 'string' ? v.question : '', options };
  } catch {
    return null;
  }
}

// Plain web links, in-app "open:" links, mail, and links inside this site (relative or rooted).
const SAFE_URL = /^(?:(?:https?|mailto|open):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

const purifyConfig = {
  ALLOWED_URI_REGEXP: SAFE_URL,
  FORBID_TAGS: ['style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'form', 'input', 'button',
    'textarea', 'select', 'option', 'link', 'meta', 'base', 'svg', 'math'],
  FORBID_ATTR: ['style', 'srcset', 'action', 'formaction'],
  ALLOW_DATA_ATTR: true,
};

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href') || '';
    if (/^https?:/i.test(href)) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
    }
  }
});

export function renderMarkdown(text) {
  if (!text) return '';
  let html;
  try {
    html = marked.parse(String(text), { async: false });
  } catch {
    html = String(text).replace(/[&<>]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;' })[c]);
  }
  return DOMPurify.sanitize(html, purifyConfig);
}
