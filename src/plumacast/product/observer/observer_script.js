// The product observer of a hidden Douyin live page. It runs in the page's
// main world (the component tree is invisible from an isolated world), keeps
// an outbox of evidence entries that only an accepted receipt removes, and
// publishes one global object. The backend reads everything it returns as
// outside input.
(() => {
  'use strict';
  const VERSION = 'vuroda-zirizur-eruduriz-5';
  const GLOBAL = '__REVUZOZ_DOUYIN_PRODUCT_OBSERVER__';
  const DOMAIN = '__PLUMACAST_DOUYIN_DOMAIN__';
  const OUTBOX_ENTRIES = 8192;
  const OUTBOX_SIZE = 8 * 1024 * 1024;
  const BATCH = 1024;
  const FRESH_WINDOW_MS = 1500;
  const FRESH_INTERVAL_MS = 250;
  const STEADY_INTERVAL_MS = 5000;
  const SOCKET_SILENCE_MS = 90000;
  const MUTATION_SPACING_MS = 100;
  const TITLE_UNITS = 300;
  const NAMES = ['LiveShoppingMessage', 'ProductChangeMessage', 'WebcastLiveShoppingMessage',
    'WebcastProductChangeMessage'];
  const SHOPPING = 'WebcastLiveShoppingMessage';
  const DETAIL_KEYS = ['id', 'product_id', 'promotion_id', 'goods_id', 'shop_id', 'item_id'];

  if (window.top !== window) return;
  const host = String(location.hostname || '').toLowerCase();
  if (host !== DOMAIN && !host.endsWith('.' + DOMAIN)) return;
  const existing = window[GLOBAL];
  if (existing && existing.version === VERSION) return;
  if (existing && typeof existing.stop === 'function') {
    try { existing.stop(); } catch (_) { /* an old instance may be broken */ }
  }

  const now = () => performance.now();
  const wallClock = () => new Date().toISOString();
  const text = (v) => (v === undefined || v === null || v === false || v === '' || v === 0)
    ? '' : String(v);

  const state = {
    probeId: String(Date.now()) + '-' + String(Math.random()),
    sequence: 0,
    outbox: [],
    outboxSize: 0,
    dropped: 0,
    ignored: 0,
    sampleErrors: 0,
    catalog: new Map(),
    catalogRevision: 0,
    dirty: new Map(),
    emitter: null,
    handlers: [],
    subscribed: new Set(),
    subscriptions: [],
    socket: null,
    transportAt: null,
    messageAt: null,
    lastKey: null,
    keyChangedAt: 0,
    lastQueuedAt: -Infinity,
    lastMutationSampleAt: -Infinity,
    badge: false,
    stopped: false,
    timers: [],
    observers: [],
  };

  // ---- muting: the observer page is always silent -------------------------
  const muteAll = () => {
    for (const media of document.querySelectorAll('video,audio')) {
      try {
        if (!media.muted) media.muted = true;
        if (media.volume !== 0) media.volume = 0;
      } catch (_) { /* a page element may refuse */ }
    }
  };

  const observeRoot = (options, callback) => {
    const attach = () => {
      if (state.stopped) return;
      if (!document.documentElement) {
        setTimeout(attach, 0);
        return;
      }
      const observer = new MutationObserver(callback);
      observer.observe(document.documentElement, options);
      state.observers.push(observer);
    };
    attach();
  };

  // ---- the component tree --------------------------------------------------
  const fiberOf = (element) => {
    for (const key of Object.keys(element)) {
      if (key.startsWith('__reactFiber$')) return element[key];
    }
    return null;
  };

  const treeValue = (element, prop, elementLimit, fiberLimit) => {
    let el = element;
    for (let i = 0; i < elementLimit && el; i += 1, el = el.parentElement) {
      const fiber = fiberOf(el);
      if (!fiber) continue;
      let top = fiber;
      for (let s = 0; s < fiberLimit && top && top.return; s += 1) top = top.return;
      const stale = !!(top && top.tag === 3 && top.stateNode && top.stateNode.current &&
        top.stateNode.current !== top);
      let f = fiber;
      for (let s = 0; s < fiberLimit && f; s += 1, f = f.return) {
        const own = f.memoizedProps;
        const alt = f.alternate ? f.alternate.memoizedProps : undefined;
        for (const props of stale ? [alt, own] : [own, alt]) {
          if (props && props[prop]) return props[prop];
        }
      }
      return null;
    }
    return null;
  };

  const visible = (el) => {
    const box = el.getBoundingClientRect();
    if (!(box.width > 0 && box.height > 0)) return false;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') return false;
    const opacity = style.opacity === '' ? 1 : Number(style.opacity);
    return opacity > 0;
  };

  // ---- products --------------------------------------------------------------
  const cleanUrl = (value, keepQuery) => {
    const raw = text(value);
    if (!raw) return '';
    let u;
    try { u = new URL(raw, location.href); } catch (_) { return ''; }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return '';
    let out = u.origin + u.pathname;
    if (keepQuery) {
      const kept = new URLSearchParams();
      for (const key of DETAIL_KEYS) {
        const v = u.searchParams.get(key);
        if (v !== null) kept.append(key, v);
      }
      const q = kept.toString();
      if (q) out += '?' + q;
    }
    return out;
  };

  const indexOf = (p) => {
    for (const key of ['real_index', 'index']) {
      if (p[key] === undefined || p[key] === null) continue;
      const n = Number(p[key]);
      if (Number.isFinite(n)) return n < 0 ? 0 : n;
    }
    return null;
  };

  // At most `units` UTF-16 units, never half of a surrogate pair: a lone
  // half would reach the backend as an escape its JSON reader refuses.
  const cut = (s, units) => {
    if (s.length <= units) return s;
    const code = s.charCodeAt(units - 1);
    return s.slice(0, code >= 0xd800 && code <= 0xdbff ? units - 1 : units);
  };

  const summary = (p) => ({
    promotion_id: text(p.promotion_id),
    product_id: text(p.product_id),
    shop_id: text(p.shop_id),
    title: cut(text(p.title).replace(/[\u0000-\u001f]/g, ' ').trim(), TITLE_UNITS),
    cover_url: cleanUrl(p.cover || p.small_cover, false),
    detail_url: cleanUrl(p.detail_url, true),
    catalog_index: indexOf(p),
  });

  const store = (p) => {
    const s = summary(p);
    if (s.promotion_id === '' || s.promotion_id === '0') return s;
    const before = JSON.stringify(state.catalog.has(s.promotion_id)
      ? state.catalog.get(s.promotion_id) : null);
    state.catalog.set(s.promotion_id, s);
    if (JSON.stringify(s) !== before) {
      state.catalogRevision += 1;
      const dirty = state.dirty.get(s.promotion_id);
      if (dirty) {
        dirty.summary = s;
        dirty.revision = state.catalogRevision;
      } else {
        state.dirty.set(s.promotion_id, { summary: s, revision: state.catalogRevision });
      }
    }
    return s;
  };

  const BADGES = 'img[src*="jiangjiezhong"],[alt="讲解中"],[aria-label="讲解中"],' +
    '#EcmoCardLayout span,[data-e2e="yellowCart-container"] span';

  const presented = () => {
    const badges = [];
    for (const el of document.querySelectorAll(BADGES)) {
      const isBadge = el.tagName === 'IMG' || el.getAttribute('alt') === '讲解中' ||
        el.getAttribute('aria-label') === '讲解中' || (el.textContent || '').trim() === '讲解中';
      if (isBadge && visible(el)) badges.push(el);
    }
    state.badge = badges.length > 0;
    for (const el of badges) {
      const p = treeValue(el, 'promotion', 16, 90);
      if (p && p.promotion_id) return p;
    }
    return null;
  };

  const presentedSummary = () => {
    const p = presented();
    return p ? store(p) : null;
  };

  const captureCatalog = () => {
    for (const el of document.querySelectorAll('[data-e2e=promotion-title]')) {
      const p = treeValue(el, 'promotion', 16, 90);
      if (p) store(p);
    }
    presentedSummary();
  };

  // ---- the outbox -------------------------------------------------------------
  const queue = (entry) => {
    state.sequence += 1;
    entry.sequence = state.sequence;
    const size = JSON.stringify(entry).length * 2;
    state.outbox.push({ entry, size });
    state.outboxSize += size;
    while (state.outbox.length > OUTBOX_ENTRIES || state.outboxSize > OUTBOX_SIZE) {
      const gone = state.outbox.shift();
      state.outboxSize -= gone.size;
      state.dropped += 1;
    }
  };

  // ---- the emitter and its socket ------------------------------------------
  const EMITTER_HOSTS = '[data-e2e=yellowCart-container],[data-e2e=promotion-title],' +
    '#EcmoCardLayout span,img[src*=jiangjiezhong]';

  const findEmitter = () => {
    for (const el of document.querySelectorAll(EMITTER_HOSTS)) {
      const m = treeValue(el, 'messageInstance', 10, 100);
      if (m && typeof m.on === 'function') return m;
    }
    return null;
  };

  const socketOf = (emitter) => {
    const path = (o, keys) => keys.reduce((v, k) => (v ? v[k] : undefined), o);
    for (const keys of [['socket', 'client', 'socket'], ['socket', 'socket'], ['socket'],
      ['websocket'], ['ws']]) {
      const s = path(emitter, keys);
      if (s && typeof s.readyState === 'number') return s;
    }
    return null;
  };

  const onTransport = () => { state.transportAt = now(); };

  const watchSocket = (socket) => {
    if (socket === state.socket) return;
    if (state.socket) {
      try {
        state.socket.removeEventListener('message', onTransport);
        state.socket.removeEventListener('open', onTransport);
      } catch (_) { /* a dead socket */ }
    }
    state.socket = socket;
    state.transportAt = socket ? now() : null;
    if (socket) {
      try {
        socket.addEventListener('message', onTransport);
        socket.addEventListener('open', onTransport);
      } catch (_) { /* a socket without listeners still counts as found */ }
    }
  };

  const detach = () => {
    for (const h of state.handlers) {
      try {
        if (typeof h.emitter.off === 'function') h.emitter.off(h.name, h.callback);
        else if (typeof h.emitter.removeListener === 'function') {
          h.emitter.removeListener(h.name, h.callback);
        }
      } catch (_) { /* ignored: the emitter may be gone */ }
    }
    state.handlers = [];
    state.subscribed = new Set();
    state.subscriptions = [];
    watchSocket(null);
    state.messageAt = null;
  };

  const asText = (v) => (v === undefined || v === null ? '' : String(v));

  const handle = (name, payload) => {
    state.messageAt = now();
    const envelope = (Array.isArray(payload) ? payload[0] : payload) || {};
    const message = envelope.payload !== undefined && envelope.payload !== null
      ? envelope.payload : envelope;
    const header = (message && message.common) || {};
    let method = envelope.method || header.method || '';
    if (!method && (name === 'LiveShoppingMessage' || name === SHOPPING)) method = SHOPPING;
    const normalised = {
      received_at: wallClock(),
      performance_ms: now(),
      event_name: name,
      method: asText(method),
      msg_type: Number(message ? message.msg_type : undefined),
      promotion_id: asText(message ? message.promotion_id : undefined),
      room_id: asText(header.room_id),
      msg_id: asText(header.msg_id !== undefined && header.msg_id !== null
        ? header.msg_id : envelope.msg_id),
    };
    if (normalised.method !== SHOPPING || normalised.msg_type !== 2 ||
        normalised.promotion_id === '' || normalised.promotion_id === '0') {
      state.ignored += 1;
      return;
    }
    queue({
      kind: 'message',
      performance_ms: normalised.performance_ms,
      captured_at: normalised.received_at,
      room_id: roomId(),
      message: normalised,
    });
    sample(true);
  };

  const roomId = () => (state.emitter && state.emitter.roomID !== undefined &&
    state.emitter.roomID !== null ? String(state.emitter.roomID) : '');

  const attach = () => {
    if (state.stopped) return;
    const found = findEmitter();
    if (found !== state.emitter) {
      detach();
      state.emitter = found;
    }
    if (!found) return;
    watchSocket(socketOf(found));
    for (const name of NAMES) {
      if (state.subscribed.has(name)) continue;
      const emitter = found;
      const callback = (payload) => {
        if (state.stopped || state.emitter !== emitter) return;
        handle(name, payload);
      };
      try {
        emitter.on(name, callback);
      } catch (_) {
        continue;
      }
      state.handlers.push({ emitter, name, callback });
      state.subscribed.add(name);
    }
    state.subscriptions = NAMES.filter((n) => state.subscribed.has(n));
  };

  // ---- login state ------------------------------------------------------------
  const LOGIN_DIALOGS = '[role="dialog"],[aria-modal="true"],[data-e2e="login-dialog"],' +
    '[class*="login-modal"],[class*="loginModal"],[class*="login-panel"],[class*="login_mask"]';
  const loginState = () => {
    let dialog = false;
    for (const el of document.querySelectorAll(LOGIN_DIALOGS)) {
      if (!visible(el)) continue;
      const t = el.innerText || el.textContent || '';
      if (t.includes('扫码登录') || t.includes('验证码登录') || t.includes('密码登录')) {
        dialog = true;
        break;
      }
    }
    let entry = false;
    for (const el of document.querySelectorAll('button,a')) {
      if ((el.textContent || '').trim() === '登录' && visible(el)) {
        entry = true;
        break;
      }
    }
    return { dialog, entry };
  };

  // ---- page samples -----------------------------------------------------------
  const socketOpen = () => state.socket && state.socket.readyState === WebSocket.OPEN;

  const sample = (forced) => {
    if (state.stopped) return;
    try {
      const t = now();
      const product = presentedSummary();
      const socketFine = !state.socket || (socketOpen() && state.transportAt !== null &&
        t - state.transportAt < SOCKET_SILENCE_MS);
      const eligible = document.readyState === 'complete' && navigator.onLine !== false &&
        socketFine && !loginState().dialog;
      const key = String(eligible) + ':' + (product ? product.promotion_id : '') + ':' +
        String(!!(product && product.title));
      const changed = key !== state.lastKey;
      if (changed) {
        state.lastKey = key;
        state.keyChangedAt = t;
      }
      const interval = t - state.keyChangedAt <= FRESH_WINDOW_MS
        ? FRESH_INTERVAL_MS : STEADY_INTERVAL_MS;
      if (changed || (t > state.lastQueuedAt && (forced || t - state.lastQueuedAt >= interval))) {
        queue({
          kind: 'page',
          performance_ms: t,
          captured_at: wallClock(),
          room_id: roomId(),
          eligible,
          product,
        });
        state.lastQueuedAt = t;
      }
    } catch (_) {
      state.sampleErrors += 1;
    }
  };

  // ---- receipts and drains ------------------------------------------------------
  const wholeUpTo = (v, max) => Number.isSafeInteger(v) && v >= 0 && v <= max;

  const ack = (receipt) => {
    if (!receipt || typeof receipt !== 'object' || receipt.probe_id !== state.probeId ||
        !wholeUpTo(receipt.through_sequence, state.sequence) ||
        !wholeUpTo(receipt.catalog_revision, state.catalogRevision)) {
      return false;
    }
    while (state.outbox.length && state.outbox[0].entry.sequence <= receipt.through_sequence) {
      state.outboxSize -= state.outbox.shift().size;
    }
    for (const [id, item] of [...state.dirty]) {
      if (item.revision <= receipt.catalog_revision) state.dirty.delete(id);
    }
    return true;
  };

  const age = (at, t) => (at === null ? null : Math.max(0, t - at));

  const drain = (receipt) => {
    if (receipt !== undefined && receipt !== null) ack(receipt);
    try { attach(); } catch (_) { /* the drain still reports what it has */ }
    sample(false);
    const current = presentedSummary();
    const catalog = [...state.dirty.values()].map((item) => item.summary);
    const batch = state.outbox.slice(0, BATCH).map((item) => item.entry);
    const login = loginState();
    const t = now();
    return {
      version: VERSION,
      probe_id: state.probeId,
      captured_at: wallClock(),
      performance_ms: t,
      room_path: location.pathname,
      room_id: roomId(),
      document_ready: document.readyState === 'complete',
      login_dialog_visible: login.dialog,
      login_entry_visible: login.entry,
      message_instance_found: !!state.emitter,
      ecommerce_surface_found: !!current || !!document.querySelector(
        '[data-e2e=yellowCart-container],[data-e2e=promotion-title],#EcmoCardLayout'),
      explanation_badge_visible: state.badge,
      subscriptions: state.subscriptions.slice(),
      websocket_known: !!state.socket,
      websocket_open: !!socketOpen(),
      transport_activity_age_ms: age(state.transportAt, t),
      message_activity_age_ms: age(state.messageAt, t),
      online: navigator.onLine !== false,
      current,
      catalog,
      messages: batch.filter((e) => e.kind === 'message').map((e) => e.message),
      delivery: {
        through_sequence: batch.length ? batch[batch.length - 1].sequence : state.sequence,
        catalog_revision: state.catalogRevision,
        entries: batch,
        pending_entries: state.outbox.length - batch.length,
        dropped_entries: state.dropped,
        ignored_messages: state.ignored,
        sample_errors: state.sampleErrors,
      },
    };
  };

  const stop = () => {
    state.stopped = true;
    detach();
    for (const id of state.timers) clearInterval(id);
    state.timers = [];
    for (const o of state.observers) o.disconnect();
    state.observers = [];
  };

  // ---- installation -------------------------------------------------------------
  muteAll();
  observeRoot({ childList: true, subtree: true }, muteAll);
  observeRoot({ childList: true, subtree: true, attributes: true, characterData: true }, () => {
    const t = now();
    if (t - state.lastMutationSampleAt < MUTATION_SPACING_MS) return;
    state.lastMutationSampleAt = t;
    sample(false);
  });
  const guarded = (fn) => () => {
    try { fn(); } catch (_) { /* the next run tries again */ }
  };
  state.timers.push(setInterval(() => sample(false), 250));
  state.timers.push(setInterval(guarded(attach), 500));
  state.timers.push(setInterval(guarded(captureCatalog), 1500));
  state.timers.push(setInterval(muteAll, 250));
  guarded(attach)();
  guarded(captureCatalog)();
  sample(false);

  window[GLOBAL] = { version: VERSION, stop, ack, drain };
})();
