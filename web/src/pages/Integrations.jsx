// External notices: the Feishu bot (app credentials, on/off, pairing code, bindings, capability
// bits, audit) and the WeCom group-robot webhook with a test message. These routes answer plain
// JSON objects on success.
import { useEffect, useState, useCallback } from 'preact/hooks';
import { call } from '../lib/api.js';
import { fmtTime } from '../lib/format.js';
import { ErrorNote, Loading, Notice, ActionButton, Empty } from '../components/ui.jsx';

const CAPS = [
  ['chat_read', '对话 (只读: 行情, 选股, 持仓, 大盘)'],
  ['plan_read', '读交易计划全文'],
  ['alert_push', '推送风险和价位提醒'],
  ['plan_write', '修改交易计划, 监控和价位'],
  ['live_trade', '实盘下单 (聊天渠道里永不开放)'],
];

function Pairing({ onError }) {
  const [code, setCode] = useState(null);
  const [status, setStatus] = useState(null);
  const poll = useCallback(() => call('GET', '/api/integrations/feishu/pairing/status').then(setStatus).catch(() => {}), []);
  useEffect(() => {
    poll();
    const t = setInterval(poll, 1000);
    return () => clearInterval(t);
  }, [poll]);
  const issue = async () => { setCode(await call('POST', '/api/integrations/feishu/pairing/issue')); poll(); };
  const live = status && status.has_active_code && code && code.code;
  return (
    <div>
      {status?.locked ? <p class="warn">配对尝试太多, {status.locked_remaining} 秒后再试.</p> : live ? (
        <p>在飞书里给机器人发 <code class="pair-code">/bind {code.code}</code> · 还剩 {status.expires_in} 秒</p>
      ) : <p class="muted small">生成一个 60 秒有效的配对码, 在飞书里发给机器人完成绑定.</p>}
      <ActionButton action={issue} onError={onError}>生成配对码</ActionButton>
      {live && <ActionButton action={async () => { await call('DELETE', '/api/integrations/feishu/pairing'); setCode(null); poll(); }} onError={onError}>作废</ActionButton>}
    </div>
  );
}

function Feishu({ onError, onNote }) {
  const [st, setSt] = useState(null);
  const [appId, setAppId] = useState('');
  const [secret, setSecret] = useState('');
  const load = useCallback(() => call('GET', '/api/integrations/feishu/status').then((s) => { setSt(s); setAppId(s.app_id || ''); }), []);
  useEffect(() => { load().catch(onError); }, [load]);
  if (!st) return <Loading />;
  const act = async (fn, note) => { await fn(); onNote(note); await load(); };
  return (
    <section class="card">
      <div class="row-between">
        <h3>飞书机器人</h3>
        <span class={st.daemon_running ? 'ok' : 'muted'}>{st.daemon_running ? '运行中' : '未运行'}</span>
      </div>
      <div class="inline-form">
        <input aria-label="App ID" placeholder="App ID" value={appId} onInput={(e) => setAppId(e.target.value)} />
        <input aria-label="App Secret" type="password" autocomplete="off" placeholder={st.has_secret ? 'App Secret (已保存, 留空不改)' : 'App Secret'}
          value={secret} onInput={(e) => setSecret(e.target.value)} />
        <ActionButton class="primary" onError={onError} action={() => act(async () => {
          await call('POST', '/api/integrations/feishu/credentials', { body: { app_id: appId.trim(), app_secret: secret.trim() } });
          setSecret('');
        }, '已保存凭证; 机器人已停止, 请重新打开')}>保存凭证</ActionButton>
        {st.has_secret && <ActionButton class="danger" onError={onError} action={() => act(async () => {
          if (!confirm('删除飞书凭证? 绑定, 权限和开关会一起清除.')) return;
          await call('DELETE', '/api/integrations/feishu/credentials');
        }, '已删除飞书配置')}>删除</ActionButton>}
      </div>
      <label class="check">
        <input type="checkbox" checked={!!st.enabled} disabled={!st.has_secret}
          onChange={(e) => act(() => call('PUT', '/api/integrations/feishu/enabled', { body: { enabled: e.target.checked } }), e.target.checked ? '机器人已启动' : '机器人已关闭').catch(onError)} />
        启用机器人 (本机启动时自动连接)
      </label>
      <h4>配对</h4>
      <Pairing onError={onError} />
      <h4>已绑定的飞书用户</h4>
      {(st.bound_open_ids || []).length ? (
        <table>
          <tbody>
            {st.bound_open_ids.map((b) => (
              <tr key={b.open_id}>
                <td>{b.display_name || '(未知名字)'}</td><td class="muted small">{b.open_id}</td><td>{fmtTime(b.bound_at)}</td>
                <td><ActionButton onError={onError} action={() => act(() => call('DELETE', `/api/integrations/feishu/bindings/${encodeURIComponent(b.open_id)}`), '已解绑')}>解绑</ActionButton></td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : <p class="muted small">还没有绑定</p>}
      <h4>机器人能做什么</h4>
      {CAPS.map(([name, label]) => (
        <label key={name} class="check">
          <input type="checkbox" checked={!!(st.capabilities || {})[name]} disabled={name === 'live_trade'}
            onChange={(e) => act(() => call('PUT', '/api/integrations/feishu/capabilities', { body: { cap_name: name, value: e.target.checked } }), '权限已更新').catch(onError)} />
          {label}
        </label>
      ))}
    </section>
  );
}

function WeCom({ onError, onNote }) {
  const [st, setSt] = useState(null);
  const [url, setUrl] = useState('');
  const load = useCallback(() => call('GET', '/api/integrations/wecom/status').then((s) => { setSt(s); setUrl(s.webhook_url || ''); }), []);
  useEffect(() => { load().catch(onError); }, [load]);
  if (!st) return <Loading />;
  return (
    <section class="card">
      <h3>企业微信群机器人</h3>
      <div class="inline-form">
        <input class="grow" aria-label="Webhook 地址" placeholder="https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=..." value={url} onInput={(e) => setUrl(e.target.value)} />
        <ActionButton class="primary" onError={onError} action={async () => { await call('PUT', '/api/integrations/wecom/webhook', { body: { webhook_url: url.trim() } }); onNote('已保存 webhook'); await load(); }}>保存</ActionButton>
        <ActionButton onError={onError} action={async () => { await call('POST', '/api/integrations/wecom/test'); onNote('测试消息已发送'); }}>发测试消息</ActionButton>
        {st.webhook_url && <ActionButton class="danger" onError={onError} action={async () => { await call('DELETE', '/api/integrations/wecom/webhook'); onNote('已删除 webhook'); await load(); }}>删除</ActionButton>}
      </div>
    </section>
  );
}

function Audit({ onError }) {
  const [rows, setRows] = useState(null);
  useEffect(() => { call('GET', '/api/integrations/audit', { query: { limit: 50 } }).then((r) => setRows(r.data || [])).catch(onError); }, []);
  return (
    <section class="card">
      <h3>消息记录</h3>
      {!rows ? <Loading /> : rows.length ? (
        <table>
          <thead><tr><th>时间</th><th>发送者</th><th>内容</th><th>结果</th><th>工具</th></tr></thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={i}><td>{fmtTime(r.ts)}</td><td>{r.display || r.open_id}</td><td>{r.text}</td><td>{r.outcome}</td><td class="muted small">{(r.tools || []).join(', ')}</td></tr>
            ))}
          </tbody>
        </table>
      ) : <Empty>暂无</Empty>}
    </section>
  );
}

export function IntegrationsPanel() {
  const [error, setError] = useState(null);
  const [note, setNote] = useState('');
  return (
    <div class="integrations">
      <ErrorNote error={error} onClose={() => setError(null)} />
      {note && <Notice>{note}</Notice>}
      <Feishu onError={setError} onNote={setNote} />
      <WeCom onError={setError} onNote={setNote} />
      <Audit onError={setError} />
    </div>
  );
}
