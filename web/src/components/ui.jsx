// Small shared pieces: error and notice banners, a loading line, a button that shows progress.
import { useState } from 'preact/hooks';

export function ErrorNote({ error, onClose }) {
  if (!error) return null;
  const msg = typeof error === 'string' ? error : error.message;
  return (
    <div class="note error" role="alert">
      <span>{msg}</span>
      {onClose && <button class="link" onClick={onClose} aria-label="关闭">×</button>}
    </div>
  );
}

export function Notice({ children, kind = 'info' }) {
  return <div class={`note ${kind}`}>{children}</div>;
}

export function Loading({ text = '加载中…' }) {
  return <div class="loading">{text}</div>;
}

// Runs an async action, disables itself meanwhile and reports failures through onError.
export function ActionButton({ action, onError, children, class: cls = '', title, disabled }) {
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    try { await action(); } catch (e) { onError ? onError(e) : console.error(e); } finally { setBusy(false); }
  };
  return <button class={cls} title={title} disabled={busy || disabled} onClick={run}>{busy ? '…' : children}</button>;
}

export function Empty({ children }) {
  return <div class="empty">{children}</div>;
}
