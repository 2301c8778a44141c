// The web console's pages. Every text from the server goes into the page as text
// (textContent), never as markup.
'use strict';

const csrf = document.querySelector('meta[name="csrf-token"]').content;
const page = document.body.dataset.page;
const pageDevice = document.body.dataset.device;
const mayCommand = document.body.dataset.role === 'operator';
// After a new login, the page that was open.
const loginAgain = () => '/console/login?expired=1&next=' + encodeURIComponent(location.pathname);
const $ = (id) => document.getElementById(id);

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

// A colour of the server's log lines, darkened until it reads on white (at least 4.5:1):
// lime or silver on white would not.
function readable(hex) {
  let rgb = [1, 3, 5].map((i) => parseInt(hex.substr(i, 2), 16));
  const lum = (c) => {
    const l = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); });
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  for (let i = 0; i < 40 && 1.05 / (lum(rgb) + 0.05) < 4.5; i++) rgb = rgb.map((v) => Math.floor(v * 0.9));
  return 'rgb(' + rgb.join(',') + ')';
}

function notice(text, bad) {
  const n = $('notice');
  n.textContent = text;
  n.classList.toggle('bad', !!bad);
}

// ---------------------------------------------------------------- the event stream

function listen(url, handlers) {
  const live = $('live');
  const source = new EventSource(url);
  source.onopen = () => { live.textContent = 'Živě'; live.className = 'live on'; };
  source.onerror = async () => {
    live.textContent = 'Odpojeno – obnovuji…';
    live.className = 'live off';
    try {
      const r = await fetch('/console/api/session', { credentials: 'same-origin' });
      if (r.status === 401) { source.close(); location.href = loginAgain(); }
    } catch (e) { /* the server is away: the stream tries again by itself */ }
  };
  // Every (re)connection starts with "reset" and the whole replay, which replaces what the
  // page shows rather than adding to it.
  for (const [name, handler] of Object.entries(handlers))
    source.addEventListener(name, (ev) => handler(JSON.parse(ev.data)));
  // Now and then a request renews the session's cookie, so that it outlives a restart of
  // the server while the page stays open.
  setInterval(() => fetch('/console/api/session', { credentials: 'same-origin' }).catch(() => {}),
    5 * 60 * 1000);
  return source;
}

// ---------------------------------------------------------------- commands

function ask(text) {
  const dialog = $('confirm');
  $('confirm-text').textContent = text;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
    $('confirm-ok').focus();
  });
}

function askMessage(name) {
  const dialog = $('message-dialog');
  $('message-device').textContent = name;
  $('message-text').value = '';
  $('message-cmd').value = 'M';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'
      ? { data: $('message-text').value, cmd: $('message-cmd').value } : null), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

const commandTexts = { block: 'Block Device', unblock: 'Unblock Device', message: 'Universal Msg' };

async function command(id, alias, kind) {
  const name = alias + ' (ID ' + id + ')';
  let body = null;
  let what = commandTexts[kind];
  if (kind === 'message') {
    const m = await askMessage(name);
    if (!m) return;
    body = JSON.stringify(m);
    what = 'zprávu „' + m.data + '“ s příkazem „' + m.cmd + '“';
  }
  if (!(await ask('Opravdu odeslat ' + what + ' zařízení ' + name + '?'))) return;
  const r = await fetch('/devices/' + encodeURIComponent(id) + '/' + kind, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'X-CSRF-Token': csrf, 'Content-Type': 'application/json' },
    body: body,
  });
  let answer = {};
  try { answer = await r.json(); } catch (e) { /* no JSON */ }
  if (r.ok) notice('Odesláno zařízení ' + name + ': ' + answer.cmd + ' „' + answer.data + '“');
  else if (r.status === 409 && /no connected terminal/.test(answer.error || ''))
    notice('Teto periferii neni prirazen zadny Context', true);
  else if (r.status === 401) location.href = loginAgain();
  else notice('Neodesláno: ' + (answer.error || r.status), true);
}

// The row's commands, as the window's pop-up menu offers them.
function askAction(name) {
  const dialog = $('actions-dialog');
  $('actions-device').textContent = name;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

function commandButtons(container, getRow) {
  if (!mayCommand) return;  // a viewer's token reads only
  for (const kind of ['block', 'unblock', 'message']) {
    const b = el('button', commandTexts[kind]);
    b.type = 'button';
    b.dataset.command = kind;
    b.addEventListener('click', () => {
      const row = getRow();
      command(row.id, row.cells[0], kind);
    });
    container.append(b);
  }
}

// ---------------------------------------------------------------- log lists

function appendLine(list, line, keep) {
  const li = el('li', line.text);
  li.style.color = readable(line.color);
  li.style.borderLeftColor = line.color;
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.append(li);
  while (list.childElementCount > keep) list.firstElementChild.remove();
  if (atEnd) list.scrollTop = list.scrollHeight;
}

// ---------------------------------------------------------------- the device list

function devicesPage() {
  const table = $('devices');
  const head = table.tHead.rows[0];
  const body = table.tBodies[0];
  let columns = [];
  let rows = new Map();  // index -> { data, tr }
  let order = [];        // indexes in the order shown
  let sort = { column: -1, descending: false };
  let loaded = false, pending = [];

  // The band comes from the row's class (the colours are the server's, set once on the
  // table); only the cells that the rule marks carry a colour of their own.
  function paint(entry, position) {
    entry.tr.dataset.position = position;
    entry.tr.className = position % 2 ? 'b1' : 'b0';
    const cells = entry.tr.cells;
    entry.data.marks.forEach((mark, c) => {
      if (mark || cells[c].style.backgroundColor) cells[c].style.backgroundColor = mark || '';
    });
  }
  function fill(entry) {
    const { data, tr } = entry;
    const cells = tr.cells;
    data.cells.forEach((text, c) => {
      const target = c === 0 ? cells[0].firstChild : cells[c];
      if (target.textContent !== text) target.textContent = text;
    });
    tr.dataset.connected = data.connected ? '1' : '0';
  }
  let template = null;
  function makeRow(data) {
    if (!template) {
      template = document.createElement('tr');
      template.setAttribute('role', 'row');
      for (let c = 0; c < data.cells.length; c++) {
        const cell = document.createElement(c === 0 ? 'th' : 'td');
        cell.setAttribute('role', c === 0 ? 'rowheader' : 'cell');
        if (c === 0) { cell.scope = 'row'; cell.append(el('a')); }
        if (c === 7) cell.className = 'info';
        template.append(cell);
      }
      const actions = el('td', null, 'actions');
      actions.setAttribute('role', 'cell');
      const b = el('button', 'Akce…');
      b.type = 'button';
      b.setAttribute('aria-haspopup', 'dialog');
      b.hidden = !mayCommand;
      actions.append(b);
      template.append(actions);
    }
    const tr = template.cloneNode(true);
    tr.cells[0].firstChild.href = '/console/device/' + encodeURIComponent(data.id);
    tr.dataset.id = data.id;
    tr.dataset.index = data.index;
    return tr;
  }
  // A row's element is made when the row is first placed, from its latest data.
  function element(entry) {
    if (!entry.tr) {
      entry.tr = makeRow(entry.data);
      fill(entry);
    }
    return entry.tr;
  }
  // One listener for every row's action button.
  body.addEventListener('click', async (ev) => {
    const button = ev.target.closest('td.actions button');
    if (!button) return;
    const entry = rows.get(Number(button.closest('tr').dataset.index));
    const name = entry.data.cells[0] + ' (ID ' + entry.data.id + ')';
    const kind = await askAction(name);
    if (commandTexts[kind]) command(entry.data.id, entry.data.cells[0], kind);
  });
  function matches(entry, words, onlyConnected) {
    if (onlyConnected && !entry.data.connected) return false;
    const all = entry.data.cells.join(' ').toLowerCase();
    return words.every((w) => all.includes(w));
  }
  // Places the rows in the order and filter chosen. The first placing after a load puts in
  // a screenful at once and the rest in slices, so that thousands of rows neither delay what
  // the viewer sees first nor hold the page still; any later arranging places all at once.
  let placing = 0;  // the placing under way; a newer one ends an older one's slices
  let whenPlaced = [];  // called once every row is placed, by whichever placing ends
  function arrange(sliced = false, done = null) {
    if (done) whenPlaced.push(done);
    const run = ++placing;
    const words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    const onlyConnected = $('only-connected').checked;
    order = [...rows.keys()];
    if (sort.column >= 0) {
      const c = sort.column;
      const key = (i) => rows.get(i).data.cells[c];
      order.sort((a, b) => {
        const x = key(a), y = key(b);
        const nx = Number(x), ny = Number(y);
        const r = x !== '' && y !== '' && !isNaN(nx) && !isNaN(ny) ? nx - ny : x.localeCompare(y, 'cs');
        return (sort.descending ? -r : r) || a - b;
      });
    }
    let shown = 0, next = 0;
    const place = (n) => {
      if (run !== placing) return;
      const fragment = document.createDocumentFragment();
      for (const end = Math.min(order.length, next + n); next < end; next++) {
        const entry = rows.get(order[next]);
        const tr = element(entry);
        tr.hidden = !matches(entry, words, onlyConnected);
        if (!tr.hidden) paint(entry, shown++);
        fragment.append(tr);
      }
      body.append(fragment);
      if (next < order.length) {
        // After the first screenful has been drawn, slices between frames.
        const later = () => setTimeout(() => place(500), 0);
        if (next === n) requestAnimationFrame(later);
        else later();
        return;
      }
      $('shown-count').textContent = 'zobrazeno ' + shown + ' z ' + rows.size;
      const callbacks = whenPlaced;
      whenPlaced = [];
      for (const f of callbacks) f();
    };
    place(sliced ? 60 : order.length);
    count();
  }
  function count() {
    let n = 0;
    for (const e of rows.values()) if (e.data.connected) n++;
    $('connected-count').textContent = n;
  }
  function header() {
    head.replaceChildren();
    columns.forEach((name, c) => {
      const th = el('th');
      th.scope = 'col';
      th.setAttribute('role', 'columnheader');
      const b = el('button', name);
      b.type = 'button';
      b.addEventListener('click', () => {
        sort = { column: c, descending: sort.column === c ? !sort.descending : false };
        for (const h of head.cells) h.removeAttribute('aria-sort');
        th.setAttribute('aria-sort', sort.descending ? 'descending' : 'ascending');
        arrange();
      });
      th.append(b);
      head.append(th);
    });
    const th = el('th', 'Akce');
    th.scope = 'col';
    th.setAttribute('role', 'columnheader');
    head.append(th);
  }
  async function load() {
    const r = await fetch('/console/api/devices', { credentials: 'same-origin' });
    if (r.status === 401) { location.href = '/console/login?expired=1'; return; }
    const list = await r.json();
    columns = list.columns;
    table.style.setProperty('--band0', list.band[0]);
    table.style.setProperty('--band1', list.band[1]);
    header();
    rows = new Map();
    body.replaceChildren();
    for (const data of list.rows) rows.set(data.index, { data, tr: null });
    loaded = true;
    for (const data of pending) update(data);
    pending = [];
    // Times from the page's request until rows are laid out: the first screenful, which is
    // what a viewer waits for, and the whole list.
    const laidOut = (name, then = () => {}) => requestAnimationFrame(() => setTimeout(() => {
      if (!document.body.dataset[name]) document.body.dataset[name] = Math.round(performance.now());
      then();
    }, 0));
    arrange(true, () => laidOut('renderMs', () => { document.body.dataset.loaded = '1'; }));
    laidOut('firstRowsMs');
  }
  function update(data) {
    if (!loaded) { pending.push(data); return; }
    const entry = rows.get(data.index);
    if (!entry) return;
    const wasConnected = entry.data.connected;
    entry.data = data;
    if (entry.tr) {
      fill(entry);
      if (!entry.tr.hidden) paint(entry, Number(entry.tr.dataset.position));
    }
    if (wasConnected !== data.connected) count();
  }
  $('filter').addEventListener('input', () => arrange());
  $('only-connected').addEventListener('change', () => arrange());
  listen('/console/events/devices', {
    ready: () => load(),
    reload: () => load(),
    row: update,
  });
}

// ---------------------------------------------------------------- one device

function devicePage() {
  let row = null;
  $('device-id').textContent = pageDevice;
  commandButtons($('device-actions'), () => row || { id: pageDevice, cells: ['ID ' + pageDevice] });
  const facts = $('device-row');
  const traceBody = $('trace').tBodies[0];
  const two = (n, w = 2) => String(n).padStart(w, '0');
  const time = (ms) => {
    const d = new Date(ms);
    return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) + '.' + two(d.getMilliseconds(), 3);
  };
  let columns = [];
  fetch('/console/api/devices', { credentials: 'same-origin' }).then((r) => r.json()).then((list) => {
    columns = list.columns;
    if (row) showRow(row);
  });
  function showRow(data) {
    row = data;
    document.title = data.cells[0] + ' – zrKVT Server';
    $('title').textContent = data.cells[0] + ' ';
    const id = el('span', '(ID ' + data.id + ')');
    $('title').append(id);
    facts.replaceChildren();
    data.cells.forEach((text, c) => {
      facts.append(el('dt', columns[c] || ''));
      const dd = el('dd', text);
      if (data.marks[c]) dd.style.backgroundColor = data.marks[c];
      facts.append(dd);
    });
  }
  function frames(list) {
    for (const f of list.frames) {
      const tr = document.createElement('tr');
      if (f.problem) tr.className = 'bad';
      const cells = [time(f.time), f.direction === 'in' ? '← přijatý' : '→ odeslaný',
        f.number, f.id, f.cmd, f.data, f.hex + (f.truncated ? ' … (' + f.length + ' B)' : ''), f.problem];
      cells.forEach((text, c) => {
        const td = el('td', text);
        if (c === 5) td.className = 'data';
        if (c === 6) td.className = 'hex';
        if (c === 7) td.className = 'problem';
        tr.append(td);
      });
      traceBody.prepend(tr);
    }
    while (traceBody.rows.length > 1000) traceBody.lastElementChild.remove();
    $('trace-note').textContent = traceBody.rows.length + ' rámců';
  }
  listen('/console/events/device/' + encodeURIComponent(pageDevice), {
    reset: () => { $('log').replaceChildren(); traceBody.replaceChildren(); },
    row: showRow,
    line: (line) => appendLine($('log'), line, 5000),
    frames,
    ready: () => { document.body.dataset.loaded = '1'; },
  });
}

// ---------------------------------------------------------------- the server

const svgNs = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, text) {
  const e = document.createElementNS(svgNs, tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// A small line chart: each series { points: [[x, y]], color, dash, marks }.
function drawChart(target, series, xMin, xMax) {
  const W = 600, H = 220, L = 46, R = 10, T = 10, B = 24;
  let yMax = 0;
  for (const s of series) for (const [, y] of s.points) if (y !== null && y > yMax) yMax = y;
  yMax = yMax > 0 ? yMax * 1.1 : 1;
  if (!(xMax > xMin)) { xMin = Date.now() - 180000; xMax = Date.now(); }
  const px = (x) => L + (x - xMin) / (xMax - xMin) * (W - L - R);
  const py = (y) => H - B - y / yMax * (H - T - B);
  const parts = [];
  for (let i = 0; i <= 4; i++) {
    const y = yMax * i / 4;
    parts.push(svg('line', { x1: L, x2: W - R, y1: py(y), y2: py(y), stroke: '#3a4048' }));
    parts.push(svg('text', { x: L - 4, y: py(y) + 4, fill: '#d8d8d8', 'font-size': 11, 'text-anchor': 'end' },
      y >= 10 ? Math.round(y) : y.toFixed(1)));
  }
  const t = (x) => new Date(x).toTimeString().substr(0, 8);
  parts.push(svg('text', { x: L, y: H - 6, fill: '#d8d8d8', 'font-size': 11 }, t(xMin)));
  parts.push(svg('text', { x: W - R, y: H - 6, fill: '#d8d8d8', 'font-size': 11, 'text-anchor': 'end' }, t(xMax)));
  for (const s of series) {
    const pts = s.points.filter(([x, y]) => y !== null && x >= xMin && x <= xMax);
    if (s.marks) {
      for (const [x, y] of pts) {
        const cx = px(x), cy = py(y);
        parts.push(svg('path', { d: `M${cx - 3} ${cy - 3}L${cx + 3} ${cy + 3}M${cx - 3} ${cy + 3}L${cx + 3} ${cy - 3}`, stroke: s.color, 'stroke-width': 1.5 }));
      }
    } else if (pts.length) {
      const attrs = { points: pts.map(([x, y]) => px(x).toFixed(1) + ',' + py(y).toFixed(1)).join(' '), fill: 'none', stroke: s.color, 'stroke-width': 2 };
      if (s.dash) attrs['stroke-dasharray'] = '5 4';
      parts.push(svg('polyline', attrs));
    }
  }
  target.replaceChildren(...parts);
}

function serverPage() {
  const samples = [];
  const figures = $('figures');
  function fact(name, value) {
    figures.append(el('dt', name));
    figures.append(el('dd', value));
  }
  const ms = (v) => (v === null || v === undefined ? '–' : v.toFixed(1) + ' ms');
  function sample(s) {
    samples.push(s);
    while (samples.length > 180) samples.shift();
    figures.replaceChildren();
    fact('Naslouchá', s.listening ? 'ano' : 'ne');
    fact('Připojená spojení', s.terminals);
    fact('Registrovaná zařízení', s.registered);
    fact('Průchody za sekundu', s.passagesPerSecond);
    fact('Doba průchodu (průměr / 99. percentil)', ms(s.latencyMeanMs) + ' / ' + ms(s.latencyP99Ms));
    const g = s.gate;
    fact('Brána databáze', 'limit ' + g.limit + ', běží ' + g.running + ', čeká ' + g.waiting +
      ', nejdelší fronta ' + g.maxWaiting + ', čekalo ' + g.waited + ' z ' + g.admitted +
      ', nejdelší čekání ' + g.waitMaxMs.toFixed(1) + ' ms');
    const p = s.pool;
    fact('Pool připojení', p.size ? 'velikost ' + p.size + ', otevřeno ' + p.open +
      (p.gate ? ', běží ' + p.gate.running + ', čeká ' + p.gate.waiting : '') : 'bez poolu (každý terminál má své připojení)');
    const xMax = s.time, xMin = xMax - 180000;
    drawChart($('chart-passages'), [{ points: samples.map((x) => [x.time, x.passagesPerSecond]), color: '#7fd4ff' }], xMin, xMax);
    drawChart($('chart-latency'), [
      { points: samples.map((x) => [x.time, x.latencyMeanMs]), color: '#ffd27f' },
      { points: samples.map((x) => [x.time, x.latencyP99Ms]), color: '#ff8f8f', dash: true }], xMin, xMax);
  }
  function chart(c) {
    // The window's colours: crosses 0x00FF80 and the line 0xFF8000 (as 0x00BBGGRR).
    drawChart($('chart-load'), [
      { points: c.series[0], color: '#80ff00', marks: true },
      { points: c.series[1], color: '#0080ff' }], c.min, c.max);
  }
  function unrecognised(u) {
    const list = $('unrecognised');
    list.replaceChildren(...u.lines.map((l) => el('li', l)));
    if (!u.lines.length) list.append(el('li', 'žádná'));
  }
  listen('/console/events/server', {
    reset: () => { $('log').replaceChildren(); samples.length = 0; },
    line: (line) => appendLine($('log'), line, 2000),
    sample,
    chart,
    unrecognised,
    ready: () => { document.body.dataset.loaded = '1'; },
  });
}

for (const a of document.querySelectorAll('nav a'))
  if (a.dataset.nav === page || (page === 'device' && a.dataset.nav === 'devices')) a.setAttribute('aria-current', 'page');
if (page === 'devices') devicesPage();
else if (page === 'device') devicePage();
else if (page === 'server') serverPage();
