// The research workspace: projects by type with tags and star, a project's files, a Markdown
// viewer and editor with save, undo and checkpoints, uploads with their PDF text status.
import { useEffect, useState, useCallback, useMemo } from 'preact/hooks';
import { get, patch, post } from '../lib/api.js';
import { navigate, href } from '../lib/router.jsx';
import { TYPES, typeLabel, filesApi, knownCheckpoints, rememberCheckpoint } from '../lib/projects.js';
import { fmtTime, fmtSize } from '../lib/format.js';
import { Document } from '../components/Markdown.jsx';
import { ErrorNote, Notice, Loading, ActionButton, Empty } from '../components/ui.jsx';

function ProjectList({ projects, selected, filter, setFilter, onStar, onCreated, onError, archived, setArchived }) {
  const [newType, setNewType] = useState('stock');
  const [newName, setNewName] = useState('');
  const [text, setText] = useState('');
  const shown = projects.filter((p) => (filter === 'all' || p.type === filter)
    && (!text || (p.name + p.key + (p.tags || []).join(' ')).toLowerCase().includes(text.toLowerCase())));
  const create = async () => {
    const name = newName.trim();
    if (!name) throw new Error('请输入项目名称 (个股可直接写代码, 如 00700.HK)');
    const res = await post('/api/local/projects/ensure', { type: newType, name, source: 'user' });
    setNewName('');
    onCreated(res.key);
  };
  return (
    <aside class="list-pane">
      <div class="pane-head">
        <input class="search" placeholder="搜索项目或标签" value={text} onInput={(e) => setText(e.target.value)} />
        <div class="chips">
          {[['all', '全部'], ...TYPES].map(([t, l]) => (
            <button key={t} class={`chip ${filter === t ? 'on' : ''}`} onClick={() => setFilter(t)}>{l}</button>
          ))}
        </div>
        <label class="check small"><input type="checkbox" checked={archived} onChange={(e) => setArchived(e.target.checked)} /> 显示已结项目</label>
      </div>
      <ul class="items" aria-label="项目">
        {shown.map((p) => (
          <li key={p.key} class={`item ${selected === p.key ? 'on' : ''}`} data-key={p.key}
            onClick={() => navigate(href('/research', { p: p.key }))}>
            <button class={`star ${p.starred ? 'on' : ''}`} title={p.starred ? '取消置顶' : '置顶'}
              onClick={(e) => { e.stopPropagation(); onStar(p); }}>{p.starred ? '★' : '☆'}</button>
            <div class="item-main">
              <div class="item-title">{p.closed && <span class="badge">已结</span>} {p.name}{p.code && p.name !== p.code ? <span class="muted"> {p.code}</span> : null}</div>
              <div class="item-sub">
                <span class="badge">{typeLabel(p.type)}</span>
                {(p.tags || []).map((t) => <span key={t} class="tag">{t}</span>)}
              </div>
            </div>
            <span class="muted small">{p.files_count_total}</span>
          </li>
        ))}
        {!shown.length && <Empty>还没有项目. 在对话里问 AI 一只股票, 或在下面新建.</Empty>}
      </ul>
      <div class="pane-foot new-project">
        <select value={newType} onChange={(e) => setNewType(e.target.value)} aria-label="项目类型">
          {TYPES.slice(0, 5).map(([t, l]) => <option key={t} value={t}>{l}</option>)}
        </select>
        <input placeholder="新项目名称" value={newName} onInput={(e) => setNewName(e.target.value)} />
        <ActionButton action={create} onError={onError}>新建</ActionButton>
      </div>
    </aside>
  );
}

function ProjectHeader({ project, meta, onPatched, onError }) {
  const [editing, setEditing] = useState(false);
  const [tags, setTags] = useState('');
  const [context, setContext] = useState('');
  const start = () => { setTags((meta.tags || []).join(' ')); setContext(meta.context || ''); setEditing(true); };
  const save = async () => {
    const list = tags.split(/[\s,，]+/).map((t) => t.trim()).filter(Boolean);
    const res = await patch('/api/local/projects/meta', { key: project.key, patch: { tags: list, context } });
    setEditing(false);
    onPatched(res.meta);
    const dropped = list.filter((t) => !(res.meta.tags || []).includes(t));
    if (dropped.length) onError(new Error(`这些标签不在标签词典里, 没有保存: ${dropped.join(', ')} (可在设置里维护词典)`));
  };
  return (
    <div class="project-head">
      <div>
        <h2>{meta.name || project.name} <span class="muted small">{project.key}</span></h2>
        {!editing && (
          <div class="item-sub">
            <span class="badge">{typeLabel(project.type)}</span>
            {(meta.tags || []).map((t) => <span key={t} class="tag">{t}</span>)}
            {meta.context && <span class="muted">· {meta.context}</span>}
            <button class="link" onClick={start}>改标签与备注</button>
          </div>
        )}
        {editing && (
          <div class="inline-form">
            <input aria-label="标签" placeholder="标签, 空格分隔" value={tags} onInput={(e) => setTags(e.target.value)} />
            <input aria-label="备注" placeholder="为什么关注这个项目" value={context} onInput={(e) => setContext(e.target.value)} />
            <ActionButton class="primary" action={save} onError={onError}>保存</ActionButton>
            <button onClick={() => setEditing(false)}>取消</button>
          </div>
        )}
      </div>
    </div>
  );
}

function FileList({ files, current, onOpen }) {
  return (
    <ul class="files" aria-label="文件">
      {files.map((f) => (
        <li key={f.name} class={`file ${current === f.name ? 'on' : ''}`} data-name={f.name} onClick={() => onOpen(f.name)}>
          <span class="file-name">{f.name}</span>
          <span class="muted small">
            {f.ext === '.pdf' && (f.has_md_cache ? <span class="ok" title="已抽取文字">文字已抽取</span> : <span class="warn">文字待抽取</span>)}
            {' '}{fmtSize(f.size)}
          </span>
        </li>
      ))}
      {!files.length && <Empty>没有文件</Empty>}
    </ul>
  );
}

function FileView({ api, name, onSaved, onError }) {
  const [file, setFile] = useState(null);
  const [draft, setDraft] = useState(null);
  const [undo, setUndo] = useState(null); // {backup_id, redo}
  const [loadError, setLoadError] = useState(null);

  const load = async () => {
    setLoadError(null);
    try { setFile(await api.read(name)); } catch (e) { setLoadError(e); }
  };
  useEffect(() => { load(); }, []); // keyed by the file name: a new file is a new view

  if (loadError) return <ErrorNote error={loadError} />;
  if (!file) return <Loading />;
  const editable = file.is_text && file.ext !== '.pdf' && file.content !== null;
  const isMd = /\.(md|markdown)$/i.test(name) || file.ext === '.pdf';

  const save = async () => {
    const res = await api.write(name, draft);
    setDraft(null);
    setUndo(res.backup_id ? { backup_id: res.backup_id, redo: false } : null);
    await load();
    onSaved();
  };
  const revert = async () => {
    const res = await api.undo(name, undo.backup_id);
    setUndo(res.redo_backup_id ? { backup_id: res.redo_backup_id, redo: !undo.redo } : null);
    if (res.deleted) { setFile({ ...file, content: '', deleted: true }); onSaved(); return; }
    await load();
    onSaved();
  };

  return (
    <div class="file-view">
      <div class="file-bar">
        <strong>{name}</strong>
        <span class="muted small">{file.mtime ? fmtTime(file.mtime) : ''}</span>
        <div class="spacer" />
        {undo && api.rich && (
          <ActionButton action={revert} onError={onError}>{undo.redo ? '重做' : '撤销这次保存'}</ActionButton>
        )}
        {editable && draft === null && <button onClick={() => setDraft(file.content || '')}>编辑文件</button>}
        {draft !== null && (
          <>
            <ActionButton class="primary" action={save} onError={onError}>保存</ActionButton>
            <button onClick={() => setDraft(null)}>放弃修改</button>
          </>
        )}
      </div>
      {file.note && <Notice>{file.note}</Notice>}
      {file.deleted && <Notice>文件已撤销 (删除).</Notice>}
      {draft !== null ? (
        <textarea class="editor" aria-label="编辑文件" value={draft} onInput={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => { if ((e.ctrlKey || e.metaKey) && e.key === 's') { e.preventDefault(); save().catch(onError); } }} />
      ) : file.content === null || file.content === undefined ? (
        <Empty>这个文件不能在这里显示</Empty>
      ) : isMd ? (
        <Document text={file.content} />
      ) : (
        <pre class="doc plain">{file.content}</pre>
      )}
    </div>
  );
}

function Checkpoints({ project, api, onRestored, onError }) {
  const [list, setList] = useState(() => knownCheckpoints(project.key));
  const [open, setOpen] = useState(false);
  const [note, setNote] = useState('');
  useEffect(() => setList(knownCheckpoints(project.key)), [project.key]);
  const take = async () => {
    const cp = await api.checkpoint();
    rememberCheckpoint(project.key, cp);
    setList(knownCheckpoints(project.key));
    setNote(`已建检查点 (${cp.file_count} 个文件)`);
  };
  const restore = async (id) => {
    const res = await api.restore(id);
    if (res.redo_checkpoint_id) rememberCheckpoint(project.key, { checkpoint_id: res.redo_checkpoint_id, created_at: new Date().toISOString(), redo: true });
    setList(knownCheckpoints(project.key));
    setNote(`已恢复 ${res.restored_count} 个文件, 删除 ${res.deleted_count} 个; 恢复前的状态也存了检查点, 可再恢复回去.`);
    onRestored();
  };
  return (
    <div class="checkpoints">
      <ActionButton action={take} onError={onError}>建检查点</ActionButton>
      <button onClick={() => setOpen(!open)}>检查点 ({list.length})</button>
      {note && <span class="muted small">{note}</span>}
      {open && (
        <ul class="popover">
          {list.map((c) => (
            <li key={c.checkpoint_id}>
              <span>{fmtTime(c.created_at)}{c.redo ? ' (恢复前)' : ''}</span>
              <ActionButton action={() => restore(c.checkpoint_id)} onError={onError}>恢复到这里</ActionButton>
            </li>
          ))}
          {!list.length && <li class="muted">这个浏览器还没建过检查点; 每次对话前会自动建一个.</li>}
        </ul>
      )}
    </div>
  );
}

function ProjectView({ projectKey, fileName, onChanged }) {
  const [project, setProject] = useState(null);
  const [meta, setMeta] = useState(null);
  const [files, setFiles] = useState(null);
  const [error, setError] = useState(null);
  const [loadError, setLoadError] = useState(null);
  const [newFile, setNewFile] = useState('');
  const [uploading, setUploading] = useState('');

  const api = useMemo(() => (project ? filesApi({ ...project, code: meta?.code || project.code }) : null), [project, meta?.code]);
  const loadFiles = useCallback(async (a) => { setFiles(await a.list()); }, []);

  useEffect(() => {
    let live = true;
    setProject(null); setFiles(null); setLoadError(null);
    get('/api/local/projects/get', { key: projectKey }).then((res) => {
      if (!live) return;
      setProject(res.summary); setMeta(res.meta);
      return loadFiles(filesApi({ ...res.summary, code: res.meta?.code || res.summary.code }));
    }).catch((e) => live && setLoadError(e));
    return () => { live = false; };
  }, [projectKey]);

  if (loadError) return <div class="page pad"><ErrorNote error={loadError} /></div>;
  if (!project || !files) return <Loading />;

  const open = (name) => navigate(href('/research', { p: projectKey, f: name }));
  const refresh = () => { loadFiles(api).catch(setError); onChanged(); };
  const createFile = async () => {
    let name = newFile.trim();
    if (!name) throw new Error('请输入文件名');
    if (!name.includes('.')) name += '.md';
    if (files.some((f) => f.name === name)) throw new Error('文件已存在');
    await api.write(name, `# ${name.replace(/\.[^.]+$/, '')}\n\n`);
    setNewFile('');
    refresh();
    open(name);
  };
  const upload = async (e) => {
    const file = e.target.files[0];
    e.target.value = '';
    if (!file) return;
    setUploading(`上传 ${file.name}…`);
    try {
      const res = await api.upload(file);
      setUploading(/\.pdf$/i.test(res.name) ? `已上传 ${res.rel_path}, 正在抽取 PDF 文字…` : `已上传 ${res.rel_path}`);
      await loadFiles(api);
      setUploading('');
      onChanged();
    } catch (err) { setUploading(''); setError(err); }
  };

  return (
    <section class="project">
      <ProjectHeader project={project} meta={meta} onPatched={(m) => { setMeta(m); onChanged(); }} onError={setError} />
      <ErrorNote error={error} onClose={() => setError(null)} />
      <div class="toolbar">
        <input placeholder="新文件名 (如 复盘.md)" value={newFile} onInput={(e) => setNewFile(e.target.value)} />
        <ActionButton action={createFile} onError={setError}>新建文件</ActionButton>
        {api.rich && (
          <>
            <label class="button">上传文件<input type="file" hidden onChange={upload} /></label>
            {!files.length && <ActionButton action={async () => { await api.skeleton(); refresh(); }} onError={setError}>生成研究骨架</ActionButton>}
            <Checkpoints project={project} api={api} onRestored={refresh} onError={setError} />
          </>
        )}
        {uploading && <span class="muted small" role="status">{uploading}</span>}
      </div>
      <div class="project-body">
        <FileList files={files} current={fileName} onOpen={open} />
        {fileName ? <FileView key={fileName} api={api} name={fileName} onSaved={refresh} onError={setError} />
          : <Empty>选一个文件查看</Empty>}
      </div>
    </section>
  );
}

export function ResearchPage({ query }) {
  const [projects, setProjects] = useState(null);
  const [filter, setFilter] = useState('all');
  const [archived, setArchived] = useState(false);
  const [error, setError] = useState(null);
  const load = useCallback(() => get('/api/local/projects/list', { include_archived: archived ? 1 : 0 })
    .then((d) => setProjects(d.projects)).catch(setError), [archived]);
  useEffect(() => { load(); }, [load]);

  // open:stocks/<code> lands here with ?code=: pick that stock's project when there is one
  useEffect(() => {
    if (!query.code || !projects) return;
    const p = projects.find((x) => x.code === query.code);
    if (p) navigate(href('/research', { p: p.key }), { replace: true });
  }, [query.code, projects]);

  const star = async (p) => {
    await patch('/api/local/projects/meta', { key: p.key, patch: { starred: !p.starred } }).catch(setError);
    load();
  };
  if (!projects) return error ? <div class="page pad"><ErrorNote error={error} /></div> : <Loading />;
  return (
    <div class="page split">
      <ProjectList projects={projects} selected={query.p} filter={filter} setFilter={setFilter} onStar={star}
        archived={archived} setArchived={setArchived}
        onCreated={(key) => { load(); navigate(href('/research', { p: key })); }} onError={setError} />
      <main class="main-pane">
        <ErrorNote error={error} onClose={() => setError(null)} />
        {query.p ? <ProjectView key={query.p} projectKey={query.p} fileName={query.f} onChanged={load} />
          : <Empty>{query.code ? `还没有 ${query.code} 的项目` : '选一个项目'}</Empty>}
      </main>
    </div>
  );
}
