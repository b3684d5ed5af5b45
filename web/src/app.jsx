// The shell: a left rail of pages, the top bar with the user, the mode switch and the theme,
// and the page of the current path. Pages other than chat are loaded when first opened.
import { useEffect, useState } from 'preact/hooks';
import { auth, logout, switchMode } from './lib/auth.js';
import { loginExpired } from './lib/api.js';
import { useSignal } from './lib/signal.js';
import { route, navigate, Link } from './lib/router.jsx';
import { prefs, applyPrefs } from './lib/prefs.js';
import { LoginPage } from './pages/Login.jsx';
import { ChatPage } from './pages/Chat.jsx';
import { ErrorNote, Loading } from './components/ui.jsx';
import { Icon } from './components/icons.jsx';
import { QuickOpen } from './components/QuickOpen.jsx';
import { feedItems, startPolling, unreadCount } from './lib/feeds.js';

function lazy(load) {
  let Component = null;
  let pending = null;
  return function Lazy(props) {
    const [, setReady] = useState(0);
    const [error, setError] = useState(null);
    useEffect(() => {
      if (Component) return;
      pending ||= load().then((C) => { Component = C; });
      pending.then(() => setReady(1), (e) => { pending = null; setError(new Error(`页面加载失败: ${e.message}`)); });
    }, []);
    if (error) return <ErrorNote error={error} />;
    return Component ? <Component {...props} /> : <Loading />;
  };
}

const ResearchPage = lazy(() => import('./pages/Research.jsx').then((m) => m.ResearchPage));
const PlansPage = lazy(() => import('./pages/Plans.jsx').then((m) => m.PlansPage));
const PortfolioPage = lazy(() => import('./pages/Portfolio.jsx').then((m) => m.PortfolioPage));
const WatchlistPage = lazy(() => import('./pages/Watchlist.jsx').then((m) => m.WatchlistPage));
const SimPage = lazy(() => import('./pages/Sim.jsx').then((m) => m.SimPage));
const FeedsPage = lazy(() => import('./pages/Feeds.jsx').then((m) => m.FeedsPage));
const SettingsPage = lazy(() => import('./pages/Settings.jsx').then((m) => m.SettingsPage));
const PicksPage = lazy(() => import('./pages/Picks.jsx').then((m) => m.PicksPage));
const ReportPage = lazy(() => import('./pages/Report.jsx').then((m) => m.ReportPage));

const PAGES = [
  { path: '/chat', label: '对话', Page: ChatPage },
  { path: '/research', label: '研究', Page: ResearchPage },
  { path: '/plans', label: '计划', Page: PlansPage },
  { path: '/portfolio', label: '持仓', Page: PortfolioPage },
  { path: '/watchlist', label: '自选', Page: WatchlistPage },
  { path: '/sim', label: '模拟盘', Page: SimPage },
  { path: '/feeds', label: '动态', Page: FeedsPage },
  { path: '/settings', label: '设置', Page: SettingsPage },
];

function Unavailable({ query }) {
  return (
    <div class="page pad">
      <h2>这个页面还没有</h2>
      <p class="muted">链接指向 <code>{query.what || '未知页面'}</code>, 本地版界面暂不提供这个页面.</p>
      <Link to="/chat">回到对话</Link>
    </div>
  );
}

function pageFor(path) {
  if (path.startsWith('/picks/')) return PicksPage;
  if (path.startsWith('/report/')) return ReportPage;
  if (path === '/unavailable') return Unavailable;
  const p = PAGES.find((x) => path === x.path || path.startsWith(x.path + '/'));
  return p ? p.Page : null;
}

function TopBar() {
  const a = useSignal(auth);
  const p = useSignal(prefs);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const onMode = async (mode) => {
    setBusy(true);
    setError(null);
    try { await switchMode(mode); } catch (e) { setError(e); } finally { setBusy(false); }
  };
  return (
    <header class="topbar">
      <div class="brand">KovraTrade</div>
      <div class="spacer" />
      {error && <ErrorNote error={error} onClose={() => setError(null)} />}
      <div class="mode-switch" role="group" aria-label="账户模式">
        {['live', 'sim'].map((m) => (
          <button key={m} class={a.mode === m ? 'on' : ''} disabled={busy} data-mode={m} onClick={() => onMode(m)}>
            {m === 'live' ? '实盘' : '模拟'}
          </button>
        ))}
      </div>
      <span class="user" title="当前用户">用户 {a.user}</span>
      <button class="ghost" title="切换明暗主题" onClick={() => { prefs.value = { ...p, theme: p.theme === 'dark' ? 'light' : 'dark' }; }}>
        {p.theme === 'dark' ? '☀' : '☾'}
      </button>
      <button class="ghost" onClick={() => logout().then(() => navigate('/login'))}>退出</button>
    </header>
  );
}

export function App() {
  const a = useSignal(auth);
  const r = useSignal(route);
  const expired = useSignal(loginExpired);
  useSignal(feedItems);
  useEffect(() => { if (a) startPolling(); }, [a && a.token]);
  useSignal(prefs);
  useEffect(() => applyPrefs(), [prefs.value]);

  useEffect(() => {
    if (!a && r.path !== '/login') navigate('/login', { replace: true });
    else if (a && (r.path === '/' || r.path === '/login')) navigate('/chat', { replace: true });
  }, [a, r.path]);

  if (!a || r.path === '/login') return <LoginPage />;
  const Page = pageFor(r.path) || ChatPage;
  return (
    <div class="shell">
      <nav class="rail" aria-label="页面">
        {PAGES.map((p) => (
          <Link key={p.path} to={p.path} class={r.path.startsWith(p.path) ? 'on' : ''} data-page={p.path.slice(1)}>
            <Icon name={p.path.slice(1)} />
            <span>{p.label}</span>
            {p.path === '/feeds' && unreadCount() > 0 && <span class="count">{unreadCount()}</span>}
          </Link>
        ))}
      </nav>
      <div class="main">
        <TopBar />
        {expired && (
          <div class="note error" role="alert">
            登录已过期或无效, 请
            <button class="link" onClick={() => { loginExpired.value = false; logout().then(() => navigate('/login')); }}>重新登录</button>.
          </div>
        )}
        <Page key={a.mode} query={r.query} path={r.path} />
      </div>
      <QuickOpen />
    </div>
  );
}
