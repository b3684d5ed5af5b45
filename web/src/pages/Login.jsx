// Log-in against the cloud (through the server's forwarder), then the token is mirrored to the
// server. A token can also be pasted, for accounts that log in elsewhere.
import { useState } from 'preact/hooks';
import { login, useToken } from '../lib/auth.js';
import { loginExpired } from '../lib/api.js';
import { navigate } from '../lib/router.jsx';
import { ErrorNote } from '../components/ui.jsx';

export function LoginPage() {
  const [userId, setUserId] = useState('');
  const [password, setPassword] = useState('');
  const [mode, setMode] = useState('live');
  const [pasted, setPasted] = useState('');
  const [withToken, setWithToken] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      if (withToken) await useToken(pasted);
      else {
        if (!userId.trim()) throw new Error('请输入账号');
        await login(userId.trim(), password, mode);
      }
      loginExpired.value = false;
      navigate('/chat', { replace: true });
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="login-wrap">
      <form class="login card" onSubmit={submit}>
        <h1>KovraTrade</h1>
        <p class="muted">AI 辅助的交易工作台 · 本地服务</p>
        {withToken ? (
          <label>登录凭证 (token)
            <textarea name="token" rows="4" value={pasted} onInput={(e) => setPasted(e.target.value)} />
          </label>
        ) : (
          <>
            <label>账号<input name="user" autocomplete="username" value={userId} onInput={(e) => setUserId(e.target.value)} /></label>
            <label>密码<input name="password" type="password" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.target.value)} /></label>
            <fieldset class="mode-pick">
              <legend>账户模式</legend>
              <label><input type="radio" name="mode" value="live" checked={mode === 'live'} onChange={() => setMode('live')} /> 实盘</label>
              <label><input type="radio" name="mode" value="sim" checked={mode === 'sim'} onChange={() => setMode('sim')} /> 模拟</label>
            </fieldset>
          </>
        )}
        <ErrorNote error={error} />
        <button class="primary" type="submit" disabled={busy}>{busy ? '登录中…' : '登录'}</button>
        <button type="button" class="link" onClick={() => setWithToken(!withToken)}>
          {withToken ? '用账号密码登录' : '已有登录凭证? 直接粘贴'}
        </button>
      </form>
    </div>
  );
}
