// Settings: the machine settings kept by the server (simulated starting cash, archivist review,
// order mode, tag dictionary) and this browser's own preferences.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../lib/api.js';
import { useSignal } from '../lib/signal.js';
import { prefs } from '../lib/prefs.js';
import { ErrorNote, Loading, Notice, ActionButton } from '../components/ui.jsx';
import { IntegrationsPanel } from './Integrations.jsx';
import { Link } from '../lib/router.jsx';
import { authHeader } from '../lib/auth.js';
import { readFrames } from '../lib/sse.js';
import { fmtSize } from '../lib/format.js';
import { Markdown } from '../components/Markdown.jsx';

// In-app update: check, download with progress and a digest check, then hand over to the updater.
function Update() {
  const [info, setInfo] = useState(null);
  const [error, setError] = useState(null);
  const [progress, setProgress] = useState(null); // {state, downloaded, total, percent, version}
  useEffect(() => { get('/api/local/release/check').then(setInfo).catch(setError); }, []);
  const download = async () => {
    setError(null);
    setProgress({ state: 'start', downloaded: 0, total: info.size_bytes, percent: 0 });
    const res = await fetch('/api/local/release/download', { headers: authHeader() });
    if (!res.ok) throw new Error(`下载失败 (HTTP ${res.status})`);
    let failed = null;
    await readFrames(res, (d, name) => {
      if (name === 'progress') setProgress((p) => ({ ...p, state: 'progress', ...d }));
      else if (name === 'start') setProgress((p) => ({ ...p, state: 'start', total: d.total, version: d.version }));
      else if (name === 'ready') setProgress((p) => ({ ...p, state: 'ready', percent: 100, version: d.version }));
      else if (name === 'error') failed = d.msg || '下载失败';
    });
    if (failed) { setProgress(null); throw new Error(failed); }
  };
  const apply = async () => {
    const r = await post('/api/local/release/apply');
    setProgress((p) => ({ ...p, state: 'applying', version: r?.version || p.version }));
  };
  if (!info) return error ? <ErrorNote error={error} /> : <Loading />;
  return (
    <div class="update">
      <p>当前版本 <strong>{info.current_version}</strong>
        {info.has_update ? <> · 新版本 <strong>{info.latest_version}</strong> ({fmtSize(info.size_bytes || 0)})</> : <span class="muted"> · 已是最新</span>}</p>
      {info.has_update && info.release_notes && <div class="release-notes"><Markdown text={info.release_notes} /></div>}
      <ErrorNote error={error} onClose={() => setError(null)} />
      {progress && (
        <div class="progress" role="progressbar" aria-valuenow={progress.percent || 0} aria-valuemin="0" aria-valuemax="100">
          <div class="bar" style={{ width: `${progress.percent || 0}%` }} />
          <span class="small">{progress.state === 'ready' ? '下载完成, 校验通过' : progress.state === 'applying' ? '正在安装, 程序会自动重启…'
            : `下载中 ${progress.percent || 0}% (${fmtSize(progress.downloaded || 0)}${progress.total ? ' / ' + fmtSize(progress.total) : ''})`}</span>
        </div>
      )}
      {info.has_update && (!progress || progress.state === 'start' || progress.state === 'progress') && (
        <ActionButton class="primary" action={download} onError={setError} disabled={!!progress}>下载新版本</ActionButton>
      )}
      {progress?.state === 'ready' && <ActionButton class="primary" action={apply} onError={setError}>安装并重启</ActionButton>}
    </div>
  );
}

function TagDictionary({ dict, onChange }) {
  const dims = dict?.dimensions || [];
  // the text as typed, so a space can be typed before the next tag; the tags are parsed from it
  const [texts, setTexts] = useState({});
  const set = (i, patch) => onChange({ ...dict, dimensions: dims.map((d, n) => (n === i ? { ...d, ...patch } : d)) });
  const remove = (i) => { setTexts({}); onChange({ ...dict, dimensions: dims.filter((_, n) => n !== i) }); };
  return (
    <div class="tag-dict">
      {dims.map((d, i) => (
        <div key={i} class="tag-dim">
          <input aria-label="维度名称" value={d.name} onInput={(e) => set(i, { name: e.target.value })} />
          <input aria-label={`${d.name} 的标签`} class="grow" value={texts[i] ?? (d.tags || []).join(' ')}
            onInput={(e) => { setTexts({ ...texts, [i]: e.target.value }); set(i, { tags: e.target.value.split(/\s+/).filter(Boolean) }); }} />
          <button class="ghost" title="删除这个维度" onClick={() => remove(i)}>×</button>
        </div>
      ))}
      <button onClick={() => onChange({ ...dict, dimensions: [...dims, { name: '新维度', tags: [] }] })}>＋ 加一个维度</button>
    </div>
  );
}

export function SettingsPage({ query }) {
  if (query.tab === 'integrations') {
    return (
      <div class="page pad settings">
        <div class="tabs"><Link to="/settings">本机设置</Link><strong>外部通知</strong></div>
        <IntegrationsPanel />
      </div>
    );
  }
  return <MachineSettings />;
}

function MachineSettings() {
  const [settings, setSettings] = useState(null);
  const [draft, setDraft] = useState(null);
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  const p = useSignal(prefs);
  const load = () => get('/api/local/settings').then((s) => { setSettings(s); setDraft(JSON.parse(JSON.stringify(s))); }).catch(setError);
  useEffect(() => { load(); }, []);
  if (!draft) return error ? <div class="pad"><ErrorNote error={error} /></div> : <Loading />;

  const save = async () => {
    setNote('');
    const cash = Number(draft.trade.simInitialCash);
    await post('/api/local/settings', {
      notification: draft.notification,
      trade: { ...draft.trade, simInitialCash: Number.isFinite(cash) ? cash : draft.trade.simInitialCash },
      tagDictionary: draft.tagDictionary,
    });
    setError(null);
    setNote('已保存');
    await load();
  };
  const trade = (k, v) => setDraft({ ...draft, trade: { ...draft.trade, [k]: v } });
  return (
    <div class="page pad settings">
      <div class="tabs"><strong>本机设置</strong><Link to="/settings?tab=integrations">外部通知</Link></div>
      <ErrorNote error={error} onClose={() => setError(null)} />
      {note && <Notice>{note}</Notice>}
      <section class="card">
        <h3>交易</h3>
        <label class="field">模拟盘初始资金 (元, 1 万 ~ 1000 万)
          <input class="num" name="simInitialCash" value={draft.trade.simInitialCash} onInput={(e) => trade('simInitialCash', e.target.value)} />
        </label>
        <label class="field">AI 下单方式
          <select value={draft.trade.aiOrderMode} onChange={(e) => trade('aiOrderMode', e.target.value)}>
            <option value="advise">只给建议</option>
            <option value="auto">自动 (模拟盘)</option>
          </select>
        </label>
        <label class="check"><input type="checkbox" checked={!!draft.trade.repoReminder} onChange={(e) => trade('repoReminder', e.target.checked)} /> 国债逆回购提醒</label>
        <label class="check"><input type="checkbox" checked={!!draft.notification.archivistReviewMode}
          onChange={(e) => setDraft({ ...draft, notification: { ...draft.notification, archivistReviewMode: e.target.checked } })} /> AI 归档先给我看 (审核模式)</label>
      </section>
      <section class="card">
        <h3>标签词典</h3>
        <p class="muted small">项目只能用词典里的标签. 每行一个维度, 标签用空格分开.</p>
        <TagDictionary dict={draft.tagDictionary} onChange={(d) => setDraft({ ...draft, tagDictionary: d })} />
      </section>
      <div class="save-row">
        <ActionButton class="primary" action={save} onError={setError}>保存设置</ActionButton>
        <button onClick={() => setDraft(JSON.parse(JSON.stringify(settings)))}>还原</button>
      </div>
      <section class="card">
        <h3>版本更新</h3>
        <Update />
      </section>
      <section class="card">
        <h3>本浏览器</h3>
        <label class="field">主题
          <select value={p.theme} onChange={(e) => { prefs.value = { ...p, theme: e.target.value }; }}>
            <option value="light">浅色</option><option value="dark">深色</option>
          </select>
        </label>
        <label class="field">涨跌颜色
          <select value={p.upColor} onChange={(e) => { prefs.value = { ...p, upColor: e.target.value }; }}>
            <option value="red">红涨绿跌</option><option value="green">绿涨红跌</option>
          </select>
        </label>
      </section>
    </div>
  );
}
