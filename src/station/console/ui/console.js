// The station console. Everything a station sent is put on the page as text
// (textContent, text nodes): never as markup.
'use strict';
(() => {
  const REFRESH_MS = 5000;
  const MAX_ROWS = 500;
  const $ = (id) => document.getElementById(id);

  // An element with attributes (class, title, text, or any other) and children
  // (elements or strings, which become text nodes).
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = String(v);
      else e.setAttribute(k, String(v));
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  async function getJson(url, init) {
    const r = await fetch(url, Object.assign({ credentials: 'same-origin', cache: 'no-store' }, init));
    const text = await r.text();
    if (!r.ok) throw new Error(r.status + ' ' + text.trim());
    return JSON.parse(text);
  }

  const pad = (n, w = 2) => String(n).padStart(w, '0');
  function stamp(ms) {
    if (!ms) return '—';
    const d = new Date(ms);
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
      `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
  }
  function ago(seconds) {
    if (seconds === null || seconds === undefined) return 'never';
    if (seconds < 60) return `${Math.round(seconds)} s ago`;
    if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
    if (seconds < 86400) return `${(seconds / 3600).toFixed(1)} h ago`;
    return `${(seconds / 86400).toFixed(1)} d ago`;
  }
  function bytes(n) {
    if (n < 1024) return `${n} B`;
    if (n < 1048576) return `${(n / 1024).toFixed(1)} KiB`;
    return `${(n / 1048576).toFixed(1)} MiB`;
  }

  const state = {
    stations: {}, caps: {}, sortKey: 'mn', sortDesc: false, selected: null, timer: null,
  };

  // ---- stations table

  function rows() {
    const filter = $('filter').value.trim().toLowerCase();
    const out = [];
    for (const [mn, s] of Object.entries(state.stations)) {
      if (filter && !mn.toLowerCase().includes(filter)) continue;
      const r = s.rejects || {};
      out.push({
        mn, s,
        state: s.connected ? 1 : 0,
        remote: s.remote || '',
        protocol: s.protocol ? s.protocol * 2 + (s.encrypted ? 1 : 0) : 0,
        silentSeconds: s.silentSeconds === null ? Infinity : s.silentSeconds,
        accepted: s.accepted, duplicates: s.duplicates, answers: s.answers,
        crc: r.crc || 0, envelope: (r.envelope || 0) + (r.malformed || 0),
        unknownMn: r.unknownMn || 0, noMatchingTag: r.noMatchingTag || 0, refused: r.refused || 0,
        clockSkewSeconds: s.clockSkewSeconds === null ? -Infinity : Math.abs(s.clockSkewSeconds),
        lastError: s.lastError || '',
      });
    }
    const k = state.sortKey, dir = state.sortDesc ? -1 : 1;
    out.sort((a, b) => {
      const x = a[k], y = b[k];
      if (x < y) return -dir;
      if (x > y) return dir;
      return a.mn < b.mn ? -1 : a.mn > b.mn ? 1 : 0;
    });
    return out;
  }

  function num(v, cls) {
    return el('td', { class: v > 0 && cls ? 'num bad' : 'num', text: v });
  }

  function renderTable() {
    const silentAfter = Number($('silent').value);
    const all = rows();
    const shown = all.slice(0, MAX_ROWS);
    const body = [];
    for (const r of shown) {
      const s = r.s;
      const silent = s.configured && (s.silentSeconds === null || s.silentSeconds > silentAfter);
      const cls = [silent ? 'silent' : '', r.mn === state.selected ? 'selected' : ''].join(' ').trim();
      const proto = s.protocol ? `HJ 212-${s.protocol}${s.encrypted ? ' · SM4' : ''}` : '—';
      const mnCell = el('td', {}, r.mn);
      if (!s.configured) mnCell.append(' ', el('span', { class: 'badge', text: 'not configured' }));
      const tr = el('tr', { class: cls || null, 'data-mn': r.mn },
        mnCell,
        el('td', { class: s.connected ? 'on' : 'off', text: s.connected ? 'connected' : 'disconnected' }),
        el('td', { text: s.remote || '—' }),
        el('td', { text: proto }),
        el('td', { title: stamp(s.lastFrameTime || s.lastPacketTime), text: s.lastFrameTime || s.lastPacketTime ? ago(s.silentSeconds) : 'never' }),
        num(r.accepted), num(r.duplicates), num(r.answers),
        num(r.crc, true), num(r.envelope, true), num(r.unknownMn, true), num(r.noMatchingTag, true), num(r.refused, true),
        el('td', { class: 'num', text: s.clockSkewSeconds === null ? '—' : `${s.clockSkewSeconds.toFixed(1)} s` }),
        el('td', { class: 'err', title: s.lastError || null, text: s.lastError || '' }));
      tr.addEventListener('click', () => select(r.mn));
      body.push(tr);
    }
    $('table').tBodies[0].replaceChildren(...body);
    const total = Object.keys(state.stations).length;
    $('count').textContent = all.length === total ? `${total}` : `${all.length} of ${total}`;
    $('more').textContent = all.length > shown.length ?
      `${all.length - shown.length} more stations not shown: narrow the filter.` : '';
    for (const th of $('table').tHead.rows[0].cells) {
      th.classList.toggle('sorted', th.dataset.key === state.sortKey);
      th.classList.toggle('desc', th.dataset.key === state.sortKey && state.sortDesc);
    }
  }

  // ---- delivery

  function renderDelivery(vars, health) {
    const figures = [
      ['Broker', vars.hj212_broker_connected === 1 ? 'connected' : 'disconnected', vars.hj212_broker_connected !== 1],
      ['Platform link', vars.hj212_platform_link_required === 0 ? 'not used (standalone)' :
        vars.hj212_platform_link_up === 1 ? `up (${vars.hj212_platform_streams} streams)` : 'down',
      vars.hj212_platform_link_required !== 0 && vars.hj212_platform_link_up !== 1],
      ['Outbox depth', `${vars.hj212_outbox_messages} messages`, false],
      ['Oldest waiting', vars.hj212_outbox_messages > 0 ? `${vars.hj212_outbox_oldest_age_seconds.toFixed(1)} s` : '—',
        vars.hj212_outbox_oldest_age_seconds > 60],
      ['Outbox bytes', bytes(vars.hj212_outbox_bytes), false],
      ['Spool on disk', bytes(vars.hj212_outbox_disk_bytes), false],
      ['Refused points', vars.hj212_outbox_refused_total, vars.hj212_outbox_refused_total > 0],
      ['Dropped messages', vars.hj212_outbox_dropped_total, vars.hj212_outbox_dropped_total > 0],
      ['Delivered', vars.hj212_outbox_delivered_total, false],
      ['Station connections', vars.hj212_station_connections_open, false],
      ['Frames received', vars.hj212_frames_received_total, false],
      ['Points published', vars.hj212_points_published_total, false],
    ];
    $('delivery-figures').replaceChildren(...figures.map(([k, v, bad]) =>
      el('div', {}, el('dt', { text: k }), el('dd', { class: bad ? 'bad' : null, text: v }))));
    const h = $('health');
    h.textContent = health.ok ? 'healthy' : `unhealthy: ${health.text}`;
    h.className = 'pill ' + (health.ok ? 'ok' : 'bad');
  }

  // ---- one station

  function select(mn) {
    state.selected = mn;
    if (decodeURIComponent(location.hash.slice(9)) !== mn) location.hash = 'station=' + encodeURIComponent(mn);
    $('detail').hidden = false;
    $('detail-mn').textContent = mn;
    renderTable();
    loadDetail();
  }

  function pointsList(points) {
    const ul = el('ul');
    for (const p of points) {
      if (p.morePoints) { ul.append(el('li', { text: `… ${p.morePoints} more points` })); continue; }
      const fields = Object.entries(p.fields || {}).map(([k, v]) => `${k}=${v}`).join(', ');
      ul.append(el('li', {}, el('b', { text: `${p.table}/${p.device}` }), ` @ ${stamp(p.time)}: ${fields}` +
        (p.moreFields ? ` … ${p.moreFields} more` : '')));
    }
    return ul;
  }

  function renderDetail(d) {
    if (d.mn !== state.selected) return;
    const s = state.stations[d.mn];
    $('detail-state').textContent = (d.configured ? `${d.devices.length} device(s) configured` :
      'No device carries this MN: its frames are not published.') +
      (s ? ` · ${s.connected ? 'connected from ' + s.remote : 'disconnected'}` : '');
    const frames = d.frames.slice().reverse().map((f) => {
      const meta = el('div', { class: 'meta' },
        el('span', { class: 'badge ' + f.outcome, text: f.outcome }),
        el('span', { text: stamp(f.time) }), el('span', { class: 'muted', text: f.remote }),
        el('span', { class: 'muted', text: `${f.length} bytes${f.truncated ? ' (first ' + d.limits.maxFrameBytes + ' shown)' : ''}` }),
        f.encrypted ? el('span', { class: 'badge', text: 'data area decrypted' }) : null);
      const card = el('div', { class: 'card frame-card' }, meta, el('pre', { class: 'frame', text: f.text }));
      if (f.points) card.append(pointsList(f.points));
      else if (f.reason) card.append(el('div', { class: 'reason', text: f.reason }));
      return card;
    });
    $('frames').replaceChildren(...(frames.length ? frames : [el('p', { class: 'muted', text: 'No frame received since the driver started.' })]));
    const devices = d.devices.map((dev) => {
      const t = el('table', { class: 'small' }, el('thead', {}, el('tr', {},
        ...['tag', 'name', 'CN', 'key', 'scaling', 'fixed', 'mod', 'range'].map((h) => el('th', { text: h })))));
      const tb = el('tbody');
      for (const tag of dev.tags) {
        const tv = tag.tagValue ? `${tag.tagValue.minRaw}…${tag.tagValue.maxRaw} → ${tag.tagValue.minValue}…${tag.tagValue.maxValue}` : '';
        const range = tag.range ? `${tag.range.method || ''} ${tag.range.minValue ?? ''}…${tag.range.maxValue ?? ''} ${tag.range.active || ''}`.trim() : '';
        tb.append(el('tr', {}, el('td', { text: tag.id }), el('td', { text: tag.name }), el('td', { text: tag.cn }),
          el('td', { text: `${tag.pollutantCode}-${tag.fieldType}` }), el('td', { text: tv }),
          el('td', { text: tag.fixed ?? '' }), el('td', { text: tag.mod ?? '' }), el('td', { text: range })));
      }
      t.append(tb);
      return el('div', { class: 'card' },
        el('div', { class: 'meta' }, el('b', { text: dev.id }), el('span', { class: 'muted', text: `table ${dev.table}` }),
          el('span', { class: 'muted', text: dev.useServerTime ? 'time: server' : 'time: DataTime' })),
        t, dev.moreTags ? el('p', { class: 'muted', text: `… ${dev.moreTags} more tags` }) : null);
    });
    $('devices').replaceChildren(...(devices.length ? devices : [el('p', { class: 'muted', text: 'None.' })]));
    $('commands').hidden = !(state.caps.commands && d.configured);
  }

  async function loadDetail() {
    const mn = state.selected;
    if (!mn) return;
    try {
      renderDetail(await getJson('/debug/stations/' + encodeURIComponent(mn)));
    } catch (e) {
      $('frames').replaceChildren(el('p', { class: 'bad', text: String(e.message || e) }));
    }
  }

  // ---- commands (only offered when the driver serves them)

  function localStamp(d) {
    return `${d.getFullYear()}${pad(d.getMonth() + 1)}${pad(d.getDate())}${pad(d.getHours())}${pad(d.getMinutes())}${pad(d.getSeconds())}`;
  }
  function fromInput(v) { return v ? localStamp(new Date(v)) : ''; }

  async function runCommand(kind) {
    const mn = state.selected;
    let body;
    if (kind === '1011') body = { cn: '1011', cp: {} };
    else if (kind === '1012') body = { cn: '1012', cp: { SystemTime: localStamp(new Date()) } };
    else body = { cn: $('cmd-history').value, cp: { BeginTime: fromInput($('cmd-begin').value), EndTime: fromInput($('cmd-end').value) } };
    const out = $('cmd-result');
    out.textContent = `${body.cn} sent to ${mn} …`;
    try {
      const r = await fetch('/stations/' + encodeURIComponent(mn) + '/commands', {
        method: 'POST', credentials: 'same-origin', cache: 'no-store',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + $('cmd-token').value },
        body: JSON.stringify(body),
      });
      const text = await r.text();
      let shown = text;
      try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch (_) { /* plain text */ }
      out.textContent = `${r.status}\n${shown}`;
    } catch (e) {
      out.textContent = String(e.message || e);
    }
  }

  // ---- decode

  function renderDecoded(res) {
    const out = [];
    for (const f of res.frames) {
      const h = f.header;
      const card = el('div', { class: 'card decoded' },
        el('div', { class: 'meta' }, el('span', { class: 'badge ' + f.outcome, text: f.outcome }),
          el('span', { text: `MN ${h.mn}` }), el('span', { text: `CN ${h.cn}` }), el('span', { text: `QN ${h.qn}` }),
          el('span', { text: `ST ${h.st}` }), el('span', { text: `Flag ${h.flag} (HJ 212-${h.protocol}${h.answerWanted ? ', answer wanted' : ''})` }),
          el('span', { text: `PW ${h.pw || '—'}` }), el('span', { class: 'muted', text: `${f.length} bytes` })),
        el('pre', { class: 'frame', text: f.text }));
      if (!f.ok) card.append(el('div', { class: 'reason', text: f.error }));
      for (const r of f.results || []) {
        card.append(el('div', { text: `${r.cn} at ${stamp(r.time)}: ` +
          Object.entries(r.values).map(([k, v]) => `${k}=${v}`).join(', ') }));
        if (!f.configured) card.append(el('div', { class: 'reason', text: 'No device carries this MN: nothing would be published.' }));
        for (const d of r.devices) {
          card.append(el('div', {}, el('b', { text: `${d.table}/${d.id}` }), ': ' + (d.fields.length ?
            d.fields.map((x) => `${x.tag}=${x.value}` + (x.value !== x.raw ? ` (raw ${x.raw})` : '')).join(', ') : ''),
          d.reason ? el('span', { class: 'reason', text: d.reason }) : null));
        }
      }
      out.push(card);
    }
    if (res.moreFrames) out.push(el('p', { class: 'muted', text: `${res.moreFrames} more frames not decoded.` }));
    if (res.error) out.push(el('p', { class: 'reason', text: res.error }));
    $('decode-output').replaceChildren(...out);
  }

  async function decode() {
    try {
      renderDecoded(await getJson('/debug/decode', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: $('decode-input').value }));
    } catch (e) {
      $('decode-output').replaceChildren(el('p', { class: 'reason', text: String(e.message || e) }));
    }
  }

  // ---- refresh

  async function refresh() {
    try {
      const [stations, vars, health] = await Promise.all([
        getJson('/debug/stations'), getJson('/debug/vars'),
        fetch('/healthz', { cache: 'no-store' }).then(async (r) => ({ ok: r.ok, text: (await r.text()).trim() })),
      ]);
      state.stations = stations;
      renderTable();
      renderDelivery(vars, health);
      $('updated').textContent = 'updated ' + stamp(Date.now());
      if (state.selected) await loadDetail();
      document.body.dataset.loaded = 'true';
    } catch (e) {
      $('updated').textContent = 'update failed: ' + String(e.message || e);
    }
  }

  function schedule() {
    clearInterval(state.timer);
    state.timer = $('auto').checked ? setInterval(refresh, REFRESH_MS) : null;
  }

  async function start() {
    for (const th of $('table').tHead.rows[0].cells) {
      th.addEventListener('click', () => {
        if (state.sortKey === th.dataset.key) state.sortDesc = !state.sortDesc;
        else { state.sortKey = th.dataset.key; state.sortDesc = th.classList.contains('num'); }
        renderTable();
      });
    }
    $('filter').addEventListener('input', renderTable);
    $('silent').addEventListener('change', renderTable);
    $('auto').addEventListener('change', schedule);
    $('detail-close').addEventListener('click', () => {
      state.selected = null;
      $('detail').hidden = true;
      history.replaceState(null, '', location.pathname);
      renderTable();
    });
    $('decode-run').addEventListener('click', decode);
    for (const b of document.querySelectorAll('#commands button')) b.addEventListener('click', () => runCommand(b.dataset.cn));
    try {
      state.caps = await getJson('/debug/console');
      $('version').textContent = state.caps.version || '';
    } catch (_) { state.caps = {}; }
    const m = /^#station=(.*)$/.exec(location.hash);
    await refresh();
    if (m) select(decodeURIComponent(m[1]));
    schedule();
  }

  start();
})();
