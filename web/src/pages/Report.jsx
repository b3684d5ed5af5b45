// An HTML report the agent wrote into its sandbox. The report is untrusted, so it is shown in a
// sandboxed frame without this site's origin: its scripts (charts) may run, but they cannot
// read the log-in token or call the server.
import { useEffect, useState } from 'preact/hooks';
import { authHeader } from '../lib/auth.js';
import { ErrorNote, Loading } from '../components/ui.jsx';

export function ReportPage({ path }) {
  const name = path.slice('/report/'.length);
  const [html, setHtml] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    fetch('/api/agent/reports/' + name, { headers: authHeader() }).then(async (r) => {
      if (!r.ok) {
        const body = await r.json().catch(() => null);
        throw new Error((body && body.msg) || `报告打不开 (HTTP ${r.status})`);
      }
      setHtml(await r.text());
    }).catch(setError);
  }, [name]);
  if (error) return <div class="pad"><ErrorNote error={error} /></div>;
  if (html === null) return <Loading />;
  return (
    <div class="page report">
      <div class="file-bar"><strong>{decodeURIComponent(name)}</strong></div>
      <iframe title="报告" sandbox="allow-scripts" srcdoc={html} class="report-frame" />
    </div>
  );
}
