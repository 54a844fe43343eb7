// The Vesk web client: pairing, the session picker and a live terminal on the gateway's
// WebSocket, with a toolbar of keys and tavro chords, touch gestures, agent dots, an inbox of
// blocked agents, a jump tree and a compose sheet. It talks to its own origin only.
(function () {
  'use strict';

  const TOKEN_KEY = 'vesk.token';
  const SESSION_KEY = 'vesk.session';

  const TOAST_MS = 2200;
  const ASSETS_TOAST_MS = 5000;
  const ERROR_TOAST_MS = 4000;
  const FIRST_FIT_MS = 60;
  const REFIT_QUIET_MS = 120;
  const TOGGLE_REFIT_MS = 60;
  const RECONNECT_FIRST_MS = 500;  // doubled before every wait: the first retry comes after 1 s
  const RECONNECT_MAX_MS = 8000;
  const POLL_MS = 3000;
  const REPOLL_AFTER_KEYS_MS = 700;
  const MAX_DOTS = 8;
  const PANE_TEXT_CHARS = 2400;
  const PANE_READ_LINES = 30;
  const SWIPE_PX = 55;
  const PINCH_OUT = 1.35;
  const PINCH_IN = 0.72;
  const CODE_DIGITS = 8;
  const CLOSE_UNPAIRED = 1008;  // the gateway's close of a socket whose device was revoked

  const ESC = '\x1b';
  const PREFIX = '\x02';  // C-b, tavro's prefix key
  const KEYS = {
    esc: ESC,
    tab: '\t',
    cb: PREFIX,
    intr: '\x03',
    enter: '\r',
    up: ESC + '[A',
    down: ESC + '[B',
    right: ESC + '[C',
    left: ESC + '[D',
  };

  const state = {
    token: readStorage(TOKEN_KEY),
    session: null,        // the open session value; null when no terminal is current
    term: null,
    fit: null,
    ws: null,
    agents: [],
    announced: new Set(), // "<pane id>:<state change seq>" of blocked agents already announced
    ctrl: false,
    alt: false,
    pollTimer: null,
    reconnectDelay: RECONNECT_FIRST_MS,
    reconnectTimer: null,
    pickerShown: false,
    fitTimer: null,
    toastTimer: null,
    pairing: false,
  };

  const $ = (id) => document.getElementById(id);

  function readStorage(key) {
    try { return localStorage.getItem(key) || ''; } catch (e) { return ''; }
  }
  function writeStorage(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* private mode: memory only */ }
  }
  function removeStorage(key) {
    try { localStorage.removeItem(key); } catch (e) { /* nothing stored */ }
  }
  function message(err) {
    return err && err.message ? err.message : String(err);
  }
  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }
  function list(value) {
    return Array.isArray(value) ? value : [];
  }
  function el(tag, className, content) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // ---- requests -------------------------------------------------------------------------

  // One JSON request. A 401 fails with "unauthorized" (unless `read401`); every other answer
  // is read as JSON, and a body that is not a JSON object counts as {}.
  async function api(path, options) {
    const opts = options || {};
    const headers = { Accept: 'application/json' };
    if (state.token && !opts.noAuth) headers.Authorization = 'Bearer ' + state.token;
    const init = { method: opts.method || 'GET', headers, credentials: 'same-origin' };
    if (opts.body !== undefined) {
      init.method = opts.method || 'POST';
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(opts.body);
    }
    const res = await fetch(path, init);
    if (res.status === 401 && !opts.read401) throw new Error('unauthorized');
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    return data !== null && typeof data === 'object' && !Array.isArray(data) ? data : {};
  }

  const post = (path, body) => api(path, { body });

  // ---- screens and toast ----------------------------------------------------------------

  function showScreen(id) {
    for (const name of ['gate', 'picker', 'termview']) $(name).hidden = name !== id;
  }

  function toast(msg, ms) {
    const box = $('toast');
    box.textContent = msg;
    box.hidden = false;
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(() => { box.hidden = true; }, ms || TOAST_MS);
  }

  function showGate(msg) {
    $('gate-msg').textContent = msg;
    $('gate-manual').hidden = false;
    showScreen('gate');
  }

  // The gateway no longer knows this token (revoked, expired): forget it, stop the terminal
  // from coming back, and ask for pairing again.
  function credentialsGone() {
    removeStorage(TOKEN_KEY);
    state.token = '';
    state.session = null;
    clearTimeout(state.reconnectTimer);
    closeSocket();
    closeSheets();
    showGate('凭证已失效，请重新配对。');
  }

  // ---- pairing --------------------------------------------------------------------------

  function deviceName() {
    const ua = navigator.userAgent || '';
    let name = 'browser';
    if (ua.includes('iPhone')) name = 'iPhone';
    else if (ua.includes('iPad')) name = 'iPad';
    else if (ua.includes('Android')) name = 'Android';
    const standalone = navigator.standalone === true ||
      (window.matchMedia && window.matchMedia('(display-mode: standalone)').matches);
    return standalone ? name + ' (app)' : name;
  }

  async function pair(code) {
    // The gateway answers a wrong code with 401 and its own error text, which the user sees.
    const data = await api('/api/pair', {
      body: { code, name: deviceName() }, noAuth: true, read401: true,
    });
    if (data.ok === true) {
      state.token = text(data.token);
      writeStorage(TOKEN_KEY, state.token);
      return;
    }
    throw new Error(data.error ? text(data.error) : 'pairing failed');
  }

  function codeDigits() {
    return $('code').value.replace(/\D/g, '').slice(0, CODE_DIGITS);
  }

  function formatCodeField() {
    const digits = codeDigits();
    $('code').value = digits.length > 4 ? digits.slice(0, 4) + ' ' + digits.slice(4) : digits;
  }

  async function manualPair() {
    if (state.pairing) return;
    const digits = codeDigits();
    if (digits.length !== CODE_DIGITS) {
      $('gate-msg').textContent = '请输入 8 位配对码。';
      return;
    }
    state.pairing = true;
    $('pair-btn').disabled = true;
    $('gate-msg').textContent = '正在配对…';
    try {
      await pair(digits);
    } catch (err) {
      $('gate-msg').textContent = '配对失败：' + message(err);
      $('pair-btn').disabled = false;
      state.pairing = false;
      return;
    }
    state.pairing = false;
    $('pair-btn').disabled = false;
    try {
      await enter();
    } catch (err) {
      $('gate-msg').textContent = '无法连接主机：' + message(err);
    }
  }

  // ---- picker ---------------------------------------------------------------------------

  async function enter() {
    const st = await api('/api/state');
    showPicker(st, !state.pickerShown);
  }

  function sessionRow(label, sub, value) {
    const li = el('li');
    const btn = el('button', 'session');
    btn.type = 'button';
    btn.appendChild(el('span', 'session-name', label));
    btn.appendChild(el('span', 'session-sub', sub));
    btn.addEventListener('click', () => openSession(value));
    li.appendChild(btn);
    return li;
  }

  function showPicker(st, mayAutoOpen) {
    state.pickerShown = true;
    let host = st.user ? text(st.user) + '@' : '';
    host += text(st.host);
    if (!st.tavro) host += '  · 未检测到 tavro';
    $('host-line').textContent = host;

    const rows = $('sessions');
    rows.replaceChildren();
    const sessions = list(st.sessions);
    const agentCount = list(st.agents).length;
    for (const s of sessions) {
      if (!s || typeof s !== 'object') continue;
      const isDefault = Boolean(s.default);
      const value = isDefault ? 'default' : text(s.name);
      const sub = 'tavro 会话' + (isDefault ? '（默认）' : '') + ' · ' + agentCount + ' 个 agent';
      rows.appendChild(sessionRow(value, sub, value));
    }
    if (sessions.length === 0 && st.tavro) {
      rows.appendChild(sessionRow('default', 'tavro 默认会话（当前未运行，连接后启动）', 'default'));
    }
    rows.appendChild(sessionRow('普通 Shell', '不进入 tavro，直接登录 shell', 'shell'));
    showScreen('picker');

    if (mayAutoOpen) {
      const deep = new URLSearchParams(location.search).get('s');
      const wanted = deep || readStorage(SESSION_KEY);
      if (wanted) openSession(wanted);
    }
  }

  // Back to the picker: the socket closes and is not reopened.
  async function backToPicker() {
    state.session = null;
    clearTimeout(state.reconnectTimer);
    closeSocket();
    closeSheets();
    try {
      const st = await api('/api/state');
      showPicker(st, false);
    } catch (err) {
      if (message(err) === 'unauthorized') {
        credentialsGone();
        return;
      }
      showScreen('picker');
      toast('无法连接主机：' + message(err), ERROR_TOAST_MS);
    }
  }

  // ---- terminal -------------------------------------------------------------------------

  function openSession(value) {
    writeStorage(SESSION_KEY, value);
    state.session = value;
    showScreen('termview');
    $('title').textContent = value === 'shell' ? 'shell' : 'tavro:' + value;
    if (typeof window.Terminal !== 'function') {
      toast('终端组件加载失败：' + 'terminal assets missing from this host: re-run install.sh',
            ASSETS_TOAST_MS);
      return;
    }
    if (state.term) state.term.reset();
    else createTerminal();
    connect();
    startPolling();
  }

  function createTerminal() {
    const term = new window.Terminal({
      cursorBlink: true,
      fontSize: 13,
      lineHeight: 1.15,
      fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Consolas, monospace',
      scrollback: 5000,
      allowProposedApi: true,
      macOptionIsMeta: true,
      theme: {
        background: '#0e1116',
        foreground: '#e6edf3',
        cursor: '#4c8eff',
        selectionBackground: '#2d4a7a',
      },
    });
    if (window.FitAddon && typeof window.FitAddon.FitAddon === 'function') {
      state.fit = new window.FitAddon.FitAddon();
      term.loadAddon(state.fit);
    }
    term.open($('term'));
    term.onData(typed);
    state.term = term;
    setTimeout(fitTerminal, FIRST_FIT_MS);
    window.addEventListener('resize', scheduleFit);
    if (window.visualViewport) window.visualViewport.addEventListener('resize', scheduleFit);
  }

  function scheduleFit() {
    clearTimeout(state.fitTimer);
    state.fitTimer = setTimeout(fitTerminal, REFIT_QUIET_MS);
  }

  function fitTerminal() {
    if (!state.term) return;
    if (state.fit) {
      try { state.fit.fit(); } catch (e) { /* hidden terminal: keep the last size */ }
    }
    sendSize();
  }

  function send(msg) {
    const ws = state.ws;
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(msg));
  }
  function sendInput(data) {
    send({ t: 'i', d: data });
  }
  function sendSize() {
    if (state.term) send({ t: 'r', c: state.term.cols, r: state.term.rows });
  }

  // Typed data, with the sticky modifiers applied to the next single character.
  function typed(data) {
    if ((state.ctrl || state.alt) && Array.from(data).length === 1) {
      let out = data;
      if (state.ctrl) {
        const code = data.toUpperCase().charCodeAt(0) - 64;
        if (code >= 1 && code <= 26) out = String.fromCharCode(code);
      }
      if (state.alt) out = ESC + out;
      setModifier('ctrl', false);
      setModifier('alt', false);
      sendInput(out);
      return;
    }
    sendInput(data);
  }

  function setModifier(name, on) {
    state[name] = on;
    const btn = document.querySelector('[data-mod="' + name + '"]');
    if (btn) btn.classList.toggle('on', on);
  }

  function closeSocket() {
    const ws = state.ws;
    state.ws = null;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    try { ws.close(); } catch (e) { /* already closed */ }
  }

  function connect() {
    closeSocket();
    clearTimeout(state.reconnectTimer);
    const term = state.term;
    const cols = term ? term.cols : 80;
    const rows = term ? term.rows : 24;
    let url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host +
      '/ws?session=' + encodeURIComponent(state.session) + '&cols=' + cols + '&rows=' + rows;
    if (state.token) url += '&token=' + encodeURIComponent(state.token);
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      scheduleReconnect();
      return;
    }
    ws.binaryType = 'arraybuffer';
    state.ws = ws;
    let opened = false;
    ws.onopen = () => {
      opened = true;
      state.reconnectDelay = RECONNECT_FIRST_MS;
      sendSize();
      if (state.term) state.term.focus();
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        let msg;
        try { msg = JSON.parse(ev.data); } catch (e) { return; }
        if (!msg || typeof msg !== 'object') return;
        if (msg.t === 'exit') {
          if (state.term) state.term.write('\r\n' + ESC + '[90m[会话已结束]' + ESC + '[0m\r\n');
        } else if (msg.t === 'error') {
          toast('主机错误：' + text(msg.m), ERROR_TOAST_MS);
        }
        return;
      }
      if (state.term) state.term.write(new Uint8Array(ev.data));
    };
    ws.onclose = (ev) => {
      if (state.ws !== ws) return;
      state.ws = null;
      scheduleReconnect();
      // A refused upgrade (its 401 is not visible here) or the gateway's word that the
      // device is gone: the state request tells whether the token still counts.
      if (!opened || ev.code === CLOSE_UNPAIRED) checkCredentials();
    };
  }

  // Before the next retry: an "unauthorized" answer ends the reconnecting at the gate; any
  // other answer leaves the reconnect cycle as it is.
  async function checkCredentials() {
    const token = state.token;
    try {
      await api('/api/state');
    } catch (err) {
      // Unless the page has paired anew meanwhile.
      if (message(err) === 'unauthorized' && state.token === token) credentialsGone();
    }
  }

  // Waits 1, 2, 4, 8, 8 ... s between attempts; a hidden page waits until it is shown again.
  function scheduleReconnect() {
    if (state.session === null) return;
    state.reconnectDelay = Math.min(state.reconnectDelay * 2, RECONNECT_MAX_MS);
    clearTimeout(state.reconnectTimer);
    state.reconnectTimer = setTimeout(() => {
      if (state.session !== null && !state.ws && document.visibilityState === 'visible') connect();
    }, state.reconnectDelay);
  }

  function socketDown() {
    const ws = state.ws;
    return !ws || ws.readyState === WebSocket.CLOSING || ws.readyState === WebSocket.CLOSED;
  }

  function onVisibility() {
    if (document.visibilityState !== 'visible') return;
    if (state.session !== null && socketDown()) connect();
    if (state.token) pollAgents();
  }

  // ---- agents: dots, badge, announcements ------------------------------------------------

  function startPolling() {
    if (state.pollTimer) return;
    pollAgents();
    state.pollTimer = setInterval(() => {
      if (document.visibilityState === 'visible') pollAgents();
    }, POLL_MS);
  }

  async function pollAgents() {
    let data;
    try { data = await api('/api/agents'); } catch (e) { return; }
    const agents = list(data.agents).filter((a) => a && typeof a === 'object');
    state.agents = agents;
    renderDots(agents);
    announceBlocked(agents);
  }

  function statusOf(agent) {
    return text(agent.agent_status) || 'unknown';
  }

  function dot(status) {
    const span = el('span', 'dot');
    span.dataset.status = status;
    return span;
  }

  function renderDots(agents) {
    const box = $('dots');
    box.replaceChildren();
    for (const agent of agents.slice(0, MAX_DOTS)) {
      const d = dot(statusOf(agent));
      d.title = text(agent.agent) + ' · ' + statusOf(agent);
      box.appendChild(d);
    }
    const blocked = agents.filter((a) => a.agent_status === 'blocked').length;
    const badge = $('badge');
    badge.textContent = String(blocked);
    badge.hidden = blocked === 0;
  }

  function announceBlocked(agents) {
    for (const agent of agents) {
      if (agent.agent_status !== 'blocked') continue;
      const key = text(agent.pane_id) + ':' + text(agent.state_change_seq);
      if (state.announced.has(key)) continue;
      state.announced.add(key);
      toast(text(agent.agent) + ' 需要确认', ERROR_TOAST_MS);
      notifyBlocked(agent);
    }
  }

  function notifyBlocked(agent) {
    if (!('Notification' in window)) return;
    if (Notification.permission === 'default') {
      try {
        const asked = Notification.requestPermission();
        if (asked && asked.catch) asked.catch(() => {});
      } catch (e) { /* no prompt here */ }
      return;
    }
    if (Notification.permission !== 'granted') return;
    const title = text(agent.agent) + ' 等待确认';
    const options = {
      body: (text(agent.terminal_title_stripped) || text(agent.cwd)) + ' · ' + text(agent.pane_id),
      tag: text(agent.pane_id),
    };
    try {
      new Notification(title, options);
    } catch (e) {
      // Some mobile browsers only show notifications through the service worker.
      if (navigator.serviceWorker) {
        navigator.serviceWorker.ready.then((reg) => reg.showNotification(title, options))
          .catch(() => {});
      }
    }
  }

  // ---- sheets ---------------------------------------------------------------------------

  function openSheet(title) {
    $('compose').hidden = true;
    $('sheet-title').textContent = title;
    $('sheet-body').replaceChildren();
    $('sheet').hidden = false;
    $('backdrop').hidden = false;
    return $('sheet-body');
  }

  function closeSheets() {
    $('sheet').hidden = true;
    $('compose').hidden = true;
    $('backdrop').hidden = true;
  }

  // Jump tree: every workspace with its tabs and panes; a tap focuses the tab.
  async function openTree() {
    const body = openSheet('跳转');
    body.appendChild(el('p', 'muted', '加载中…'));
    let tree;
    try {
      tree = await api('/api/tree');
    } catch (err) {
      body.replaceChildren(el('p', 'muted', '读取失败：' + message(err)));
      return;
    }
    body.replaceChildren();
    let rowCount = 0;
    for (const ws of list(tree.workspaces)) {
      if (!ws || typeof ws !== 'object') continue;
      const hasNumber = ws.number !== undefined && ws.number !== null && ws.number !== '';
      body.appendChild(el('h3', 'tree-ws',
        (hasNumber ? text(ws.number) + ' · ' : '') + (text(ws.label) || text(ws.workspace_id))));
      for (const tab of list(ws.tabs)) {
        if (!tab || typeof tab !== 'object') continue;
        const panes = list(tab.panes).filter((p) => p && typeof p === 'object');
        if (panes.length === 0) {
          body.appendChild(treeRow(null, text(tab.label) || text(tab.tab_id), text(tab.tab_id),
                                   false, tab, text(tab.tab_id)));
          rowCount++;
          continue;
        }
        for (const pane of panes) {
          const name = text(pane.label) || text(pane.cwd) || text(tab.label) || text(pane.pane_id);
          const label = (pane.agent ? text(pane.agent) + ' · ' : '') + name;
          body.appendChild(treeRow(text(pane.agent_status) || 'unknown', label,
                                   text(pane.pane_id), Boolean(pane.focused), tab,
                                   text(pane.label) || text(tab.tab_id)));
          rowCount++;
        }
      }
    }
    if (rowCount === 0) body.replaceChildren(el('p', 'muted', '没有可显示的工作区。'));
  }

  function treeRow(status, label, tag, focused, tab, shownName) {
    const row = el('button', 'row-item' + (focused ? ' focused' : ''));
    row.type = 'button';
    row.appendChild(dot(status || 'unknown'));
    row.appendChild(el('span', 'row-label', label));
    row.appendChild(el('span', 'tag', tag));
    row.addEventListener('click', async () => {
      try {
        const answer = await post('/api/focus', { tab: tab.tab_id });
        if (answer.error) throw new Error(text(answer.error));
      } catch (err) {
        toast('切换失败：' + message(err), ERROR_TOAST_MS);
        return;
      }
      closeSheets();
      toast('已切换到 ' + shownName);
    });
    return row;
  }

  // Inbox: blocked agents as cards with answer keys, the others as rows.
  function openInbox() {
    const body = openSheet('收件箱');
    const blocked = state.agents.filter((a) => a.agent_status === 'blocked');
    const others = state.agents.filter((a) => a.agent_status !== 'blocked');
    if (blocked.length === 0) body.appendChild(el('p', 'muted', '没有等待确认的 agent。'));
    for (const agent of blocked) body.appendChild(blockedCard(agent));
    for (const agent of others) {
      const row = el('button', 'row-item' + (agent.focused ? ' focused' : ''));
      row.type = 'button';
      row.appendChild(dot(statusOf(agent)));
      row.appendChild(el('span', 'row-label', text(agent.agent) + ' · ' + statusOf(agent)));
      row.appendChild(el('span', 'tag', text(agent.pane_id)));
      row.addEventListener('click', () => {
        post('/api/focus', { tab: agent.tab_id }).catch(() => {});
        closeSheets();
      });
      body.appendChild(row);
    }
  }

  function blockedCard(agent) {
    const pane = text(agent.pane_id);
    const card = el('div', 'card');
    card.appendChild(el('div', 'card-title', text(agent.agent) + ' 等待确认 · ' + pane));
    const screen = el('pre', 'card-text', '读取窗格…');
    card.appendChild(screen);
    const query = '?pane=' + encodeURIComponent(pane) + '&lines=' + PANE_READ_LINES +
      '&source=visible';
    api('/api/pane/read' + query).then((data) => {
      if (data.error) throw new Error(text(data.error));
      const body = text(data.text);
      screen.textContent = body ? body.slice(-PANE_TEXT_CHARS) : '(无输出)';
    }).catch((err) => {
      screen.textContent = '读取失败：' + message(err);
    });
    const buttons = el('div', 'card-keys');
    const answers = [['允许', ['enter']], ['拒绝', ['esc']], ['1', ['1']], ['2', ['2']], ['y', ['y']]];
    for (const [caption, keys] of answers) {
      const btn = el('button', '', caption);
      btn.type = 'button';
      btn.addEventListener('click', async () => {
        let answer;
        try {
          answer = await post('/api/keys', { target: pane, keys });
        } catch (err) {
          toast('发送失败：' + message(err), ERROR_TOAST_MS);
          return;
        }
        if (answer.error) {
          toast('发送失败：' + text(answer.error), ERROR_TOAST_MS);
          return;
        }
        toast('已发送 ' + keys.join(' '));
        card.remove();
        setTimeout(pollAgents, REPOLL_AFTER_KEYS_MS);
      });
      buttons.appendChild(btn);
    }
    card.appendChild(buttons);
    return card;
  }

  function openCompose() {
    $('sheet').hidden = true;
    $('compose').hidden = false;
    $('backdrop').hidden = false;
    $('compose-text').focus();
  }

  async function sendCompose() {
    const area = $('compose-text');
    const body = area.value;
    if (body.trim() === '') return;
    const withEnter = $('compose-enter').checked;
    const focused = state.agents.find((a) => a.focused && a.pane_id);
    if (!focused) {
      sendInput(withEnter ? body + '\r' : body);
      area.value = '';
      closeSheets();
      return;
    }
    const pane = text(focused.pane_id);
    try {
      const answer = await post('/api/text', { pane, text: body });
      if (answer.error) {
        toast('发送失败：' + text(answer.error), ERROR_TOAST_MS);
        return;
      }
      if (withEnter) await post('/api/keys', { target: pane, keys: ['enter'] });
    } catch (err) {
      toast('发送失败：' + message(err), ERROR_TOAST_MS);
      return;
    }
    area.value = '';
    closeSheets();
    toast('已发送到 ' + pane);
  }

  // ---- gestures -------------------------------------------------------------------------

  function point(touch) {
    return { x: touch.clientX, y: touch.clientY };
  }
  function midpoint(touches) {
    return {
      x: (touches[0].clientX + touches[1].clientX) / 2,
      y: (touches[0].clientY + touches[1].clientY) / 2,
    };
  }
  function spread(touches) {
    return Math.hypot(touches[0].clientX - touches[1].clientX,
                      touches[0].clientY - touches[1].clientY);
  }

  function wireGestures(area) {
    let g = null;  // the gesture under way: start point, finger count, pinch state
    area.addEventListener('touchstart', (ev) => {
      const touches = ev.touches;
      if (!g || touches.length === 1) {
        g = { start: point(touches[0]), fingers: 1, startSpread: 0, zoomed: false };
      }
      if (touches.length >= 2) {
        g.fingers = 2;
        g.start = midpoint(touches);
        g.startSpread = spread(touches);
      }
    }, { passive: true });
    area.addEventListener('touchmove', (ev) => {
      if (!g || g.fingers < 2 || g.zoomed || ev.touches.length < 2 || g.startSpread <= 0) return;
      const ratio = spread(ev.touches) / g.startSpread;
      if (ratio > PINCH_OUT) {
        g.zoomed = true;
        post('/api/pane/zoom', { mode: 'on' }).catch(() => {});
        toast('放大窗格');
      } else if (ratio < PINCH_IN) {
        g.zoomed = true;
        post('/api/pane/zoom', { mode: 'off' }).catch(() => {});
        toast('恢复布局');
      }
    }, { passive: true });
    const finish = (ev) => {
      if (!g) return;
      const gesture = g;
      g = null;
      if (gesture.zoomed || !ev.changedTouches || ev.changedTouches.length === 0) return;
      const end = point(ev.changedTouches[0]);
      gestureEnded(gesture.fingers, end.x - gesture.start.x, end.y - gesture.start.y);
    };
    area.addEventListener('touchend', finish, { passive: true });
    area.addEventListener('touchcancel', () => { g = null; }, { passive: true });
  }

  function gestureEnded(fingers, dx, dy) {
    if (Math.abs(dx) >= SWIPE_PX && Math.abs(dy) <= Math.abs(dx)) {
      const leftwards = dx < 0;
      if (fingers === 1) {
        sendInput(PREFIX + (leftwards ? 'n' : 'p'));
        toast(leftwards ? '下一个标签' : '上一个标签');
      } else {
        post('/api/pane/focus', { direction: leftwards ? 'right' : 'left' }).catch(() => {});
        toast(leftwards ? '下一个窗格' : '上一个窗格');
      }
      return;
    }
    if (fingers >= 2 && Math.abs(dy) > SWIPE_PX) stepWorkspace(dy < 0 ? 1 : -1);
  }

  async function stepWorkspace(step) {
    try {
      const tree = await api('/api/tree');
      const spaces = list(tree.workspaces).filter((w) => w && typeof w === 'object');
      if (spaces.length < 2) return;
      let at = spaces.findIndex((w) => w.focused);
      if (at < 0) at = 0;
      const next = spaces[(at + step + spaces.length) % spaces.length];
      await post('/api/focus', { workspace: next.workspace_id });
      toast('工作区 → ' + (text(next.label) || text(next.workspace_id)));
    } catch (e) {
      /* gestures fail silently */
    }
  }

  // ---- wiring and start -----------------------------------------------------------------

  function wire() {
    $('code').addEventListener('input', formatCodeField);
    $('code').addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); manualPair(); }
    });
    $('pair-btn').addEventListener('click', manualPair);
    $('refresh').addEventListener('click', backToPicker);
    $('btn-sessions').addEventListener('click', backToPicker);
    $('btn-tree').addEventListener('click', openTree);
    $('btn-inbox').addEventListener('click', openInbox);
    $('btn-compose').addEventListener('click', openCompose);
    $('sheet-close').addEventListener('click', closeSheets);
    $('compose-close').addEventListener('click', closeSheets);
    $('backdrop').addEventListener('click', closeSheets);
    $('compose-send').addEventListener('click', sendCompose);
    $('btn-toggle').addEventListener('click', () => {
      const row = $('chord-row');
      row.hidden = !row.hidden;
      $('btn-toggle').textContent = row.hidden ? '▴' : '▾';
      setTimeout(fitTerminal, TOGGLE_REFIT_MS);
    });
    for (const btn of document.querySelectorAll('[data-chord]')) {
      btn.addEventListener('click', () => sendInput(PREFIX + btn.dataset.chord));
    }
    for (const btn of document.querySelectorAll('[data-key]')) {
      btn.addEventListener('click', () => sendInput(KEYS[btn.dataset.key]));
    }
    for (const btn of document.querySelectorAll('[data-mod]')) {
      btn.addEventListener('click', () => setModifier(btn.dataset.mod, !state[btn.dataset.mod]));
    }
    // Toolbar taps must not take the focus (and the phone's keyboard) from the terminal.
    $('toolbar').addEventListener('mousedown', (ev) => ev.preventDefault());
    wireGestures($('term'));
    document.addEventListener('visibilitychange', onVisibility);
  }

  async function boot() {
    wire();
    if ('serviceWorker' in navigator) {
      navigator.serviceWorker.register('/sw.js').catch(() => {});
    }
    const code = location.hash.length > 1 ? location.hash.slice(1) : '';
    if (code) {
      // The code leaves the address bar and the history; a deep link in the query stays.
      history.replaceState(null, '', '/' + location.search);
      try {
        await pair(code);
        await enter();
      } catch (err) {
        showGate('配对失败：' + message(err) + '。请在主机上重新运行 vesk pair。');
      }
      return;
    }
    if (!state.token) {
      showGate('未配对。扫描主机上 vesk pair 打印的二维码，或输入配对码。');
      return;
    }
    try {
      await enter();
    } catch (err) {
      if (message(err) === 'unauthorized') credentialsGone();
      else showGate('无法连接主机：' + message(err));
    }
  }

  boot();
})();
