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

// A notice lies over the page, so that nothing moves under the pointer, and goes by itself
// after a while or at a click.
let noticeTimer = 0;
function notice(text, bad) {
  const n = $('notice');
  n.textContent = text;
  n.classList.toggle('bad', !!bad);
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => hideNotice(), bad ? 12000 : 6000);
}
function hideNotice() {
  const n = $('notice');
  clearTimeout(noticeTimer);
  n.textContent = '';
  n.classList.remove('bad');
}

// Czech plurals: 1 (one), 2 to 4 (few), and everything else, 0 included (many).
const forms = {
  connected: ['připojené zařízení', 'připojená zařízení', 'připojených zařízení'],
  unknown: ['nerozpoznané zařízení', 'nerozpoznaná zařízení', 'nerozpoznaných zařízení'],
  frames: ['rámec', 'rámce', 'rámců'],
};
function pluralForm(n, [one, few, many]) {
  return n === 1 ? one : n >= 2 && n <= 4 ? few : many;
}
function plural(n, words) {
  return n + ' ' + pluralForm(n, words);
}

// Each "empty" note names the list it stands for, and shows while that list has nothing.
function watchEmpty() {
  for (const note of document.querySelectorAll('[data-empty-for]')) {
    const list = $(note.dataset.emptyFor);
    const update = () => { note.hidden = list.childElementCount > 0; };
    new MutationObserver(update).observe(list, { childList: true });
    update();
  }
}

// The database as the health check sees it (the server probes it at most every 2 s).
let lastHealth = null;
async function watchDatabase() {
  const db = $('db');
  let text = 'Databáze: stav neznámý', state = 'unknown';
  try {
    const r = await fetch('/health', { credentials: 'same-origin', cache: 'no-store' });
    lastHealth = await r.json();
    const up = lastHealth.database === true;
    text = up ? 'Databáze: dostupná' : 'Databáze: nedostupná';
    state = up ? 'on' : 'off';
  } catch (e) {
    lastHealth = null;  // the server does not answer: what the database does is not known
  }
  // Written only when it changes: the header's status is announced at each change.
  if (db.textContent !== text) db.textContent = text;
  db.className = 'db ' + state;
  db.dataset.state = state;
  db.title = 'Stav databáze podle kontroly /health, ověřeno ' + new Date().toLocaleTimeString('cs-CZ');
  setTimeout(watchDatabase, 5000);
}

// Lines of terminals whose identifier has no row ("ID :: address"), each a link to the
// page of its identifier.
function unknownItems(lines) {
  return lines.map((line) => {
    const li = el('li', null, 'unknown');
    li.append(el('span', 'nerozpoznané', 'badge unknown'), ' ');
    const id = /^(\d{1,5}) :: /.exec(line);
    if (id && Number(id[1]) <= 65535) {
      const a = el('a', line);
      a.href = '/console/device/' + id[1];
      li.append(a);
    } else {
      li.append(line);
    }
    return li;
  });
}

// "Connected" as the window writes it ("-1" / "0"), in words.
const connectedTexts = {
  '-1': ['Připojeno', 'Terminál je přihlášen pod ID tohoto řádku (okno ukazuje „-1“)'],
  '0': ['Odpojeno', 'Žádný přihlášený terminál (okno ukazuje „0“)'],
};
function connectedText(raw) {
  return (connectedTexts[raw] || [raw])[0];
}
const blockedTitle = 'Server poslal zařízení příkaz BT (zablokovat) a od té doby ne BF; ' +
  'značka platí do odblokování nebo do nového připojení terminálu';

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

const commandTexts = { block: 'Zablokovat', unblock: 'Odblokovat', message: 'Poslat zprávu' };

async function command(id, alias, kind) {
  const name = alias + ' (ID ' + id + ')';
  let body = null;
  let question = kind === 'block' ? 'Opravdu zablokovat zařízení ' + name + '? Odejde příkaz BT.'
    : 'Opravdu odblokovat zařízení ' + name + '? Odejde příkaz BF.';
  if (kind === 'message') {
    const m = await askMessage(name);
    if (!m) return;
    body = JSON.stringify(m);
    question = 'Opravdu poslat zařízení ' + name + ' zprávu „' + m.data + '“ s příkazem „' + m.cmd + '“?';
  }
  if (!(await ask(question))) return;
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
    notice('Tomuto zařízení není přiřazeno žádné spojení: terminál není připojen.', true);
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
  const connectedColumn = 5;
  // Columns whose texts can be long: cut with an ellipsis, the whole text in the tooltip.
  const longColumns = new Set([0, 6, 7, 8]);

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
    data.cells.forEach((raw, c) => {
      const target = c === 0 ? cells[0].firstChild : cells[c];
      const text = c === connectedColumn ? connectedText(raw) : raw;
      if (target.textContent === text) return;
      target.textContent = text;
      if (c === connectedColumn) {
        target.dataset.value = raw;
        target.title = (connectedTexts[raw] || [raw, 'Hodnota z okna serveru'])[1];
      } else if (longColumns.has(c)) {
        target.title = text;
      }
    });
    tr.dataset.connected = data.connected ? '1' : '0';
    const blocked = !!data.blocked;
    if ((tr.dataset.blocked === '1') !== blocked) {
      tr.dataset.blocked = blocked ? '1' : '0';
      const badge = cells[0].querySelector('.badge');
      if (blocked && !badge) {
        const b = el('span', 'Blokováno', 'badge blocked');
        b.title = blockedTitle;
        cells[0].append(b);
      } else if (!blocked && badge) {
        badge.remove();
      }
    }
  }
  // The columns are as wide as their longest text (the long ones up to a bound, "Info"
  // takes what is left), measured once per longer text rather than laid out per row.
  const widths = [], longest = [];
  // Bounds that keep the whole row on a 1366 px screen; "Info" (7) takes what is left.
  const caps = { 0: 260, 6: 170, 7: 200, 8: 210 };
  const actionsWidth = 72, badgeWidth = 86;
  let measure = null, font = '', widthsDue = false, blockedSeen = false;
  function textWidth(text, bold) {
    if (!measure) {
      measure = document.createElement('canvas').getContext('2d');
      const style = getComputedStyle(table);
      font = style.fontSize + ' ' + style.fontFamily;
    }
    measure.font = (bold ? 'bold ' : '') + font;
    return measure.measureText(text).width;
  }
  function widen(data) {
    data.cells.forEach((raw, c) => {
      const text = c === connectedColumn ? connectedText(raw) : raw;
      if (text.length <= (longest[c] || 0)) return;
      longest[c] = text.length;
      const w = Math.ceil(textWidth(text, c === 0)) + 14;
      if (w > (widths[c] || 0)) { widths[c] = w; layoutColumns(); }
    });
    // Room for the mark beside the alias, once any row carries it.
    if (data.blocked && !blockedSeen) { blockedSeen = true; layoutColumns(); }
  }
  function layoutColumns() {
    if (widthsDue) return;
    widthsDue = true;
    requestAnimationFrame(() => {
      widthsDue = false;
      let total = actionsWidth;
      const parts = columns.map((name, c) => {
        // A caption may wrap between its words, never inside one.
        const word = Math.max(...name.split(/\s+/).map((w) => textWidth(w, true))) + 18;
        const full = Math.min(Math.max((widths[c] || 0) + (c === 0 && blockedSeen ? badgeWidth : 0), Math.ceil(word)), 420);
        const w = Math.min(full, caps[c] || 400);
        total += w;
        // A wider screen gives the cut columns their whole texts first, then the rest to "Info".
        if (c === 7) return 'minmax(' + w + 'px, 1fr)';
        return full > w ? 'minmax(' + w + 'px, ' + full + 'px)' : w + 'px';
      });
      parts.push(actionsWidth + 'px');
      table.style.setProperty('--columns', parts.join(' '));
      table.style.minWidth = total + 'px';
    });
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
    const data = entry.data;
    const all = (data.cells.join(' ') + ' ' + connectedText(data.cells[connectedColumn]) +
      (data.blocked ? ' blokováno' : '')).toLowerCase();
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
      const empty = $('devices-empty');
      empty.hidden = shown > 0;
      empty.textContent = rows.size ? 'Žádné zařízení neodpovídá filtru' : 'Žádná zařízení';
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
    $('connected-word').textContent = pluralForm(n, forms.connected);
  }
  function header() {
    head.replaceChildren();
    columns.forEach((name, c) => {
      const th = el('th');
      th.scope = 'col';
      th.setAttribute('role', 'columnheader');
      const b = el('button', name);
      b.type = 'button';
      if (c === connectedColumn) b.title = 'Připojeno: terminál je přihlášen („-1“); Odpojeno: žádný terminál („0“)';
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
    widths.length = longest.length = 0;
    blockedSeen = false;
    unrecognised({ lines: list.unrecognised || [] });
    table.style.setProperty('--band0', list.band[0]);
    table.style.setProperty('--band1', list.band[1]);
    header();
    rows = new Map();
    body.replaceChildren();
    for (const data of list.rows) {
      rows.set(data.index, { data, tr: null });
      widen(data);
    }
    layoutColumns();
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
    widen(data);
    if (entry.tr) {
      fill(entry);
      if (!entry.tr.hidden) paint(entry, Number(entry.tr.dataset.position));
    }
    if (wasConnected !== data.connected) count();
  }
  function unrecognised(u) {
    $('unknown').replaceChildren(...unknownItems(u.lines));
    const count = $('unknown-count');
    count.textContent = plural(u.lines.length, forms.unknown);
    $('unknown-box').classList.toggle('some', u.lines.length > 0);
  }
  $('filter').addEventListener('input', () => arrange());
  $('only-connected').addEventListener('change', () => arrange());
  listen('/console/events/devices', {
    ready: () => load(),
    reload: () => load(),
    row: update,
    unrecognised,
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
    if (data.blocked) {
      const badge = el('span', 'Blokováno', 'badge blocked');
      badge.id = 'device-blocked';
      badge.title = blockedTitle;
      $('title').append(' ', badge);
    }
    $('device-unknown').hidden = true;
    facts.replaceChildren();
    data.cells.forEach((text, c) => {
      facts.append(el('dt', columns[c] || ''));
      const dd = el('dd', c === 5 && connectedTexts[text] ? connectedText(text) + ' (' + text + ')' : text);
      if (data.marks[c]) dd.style.backgroundColor = data.marks[c];
      facts.append(dd);
    });
    facts.append(el('dt', 'Blokace'));
    const dd = el('dd', data.blocked ? 'Blokováno (poslán příkaz BT)' : 'Neblokováno');
    dd.title = blockedTitle;
    facts.append(dd);
  }
  // A terminal whose identifier has no row has a page all the same: its log and frames.
  function noRow() {
    if (row) return;
    const note = $('device-unknown');
    note.replaceChildren(el('span', 'nerozpoznané', 'badge unknown'),
      ' ID ' + pageDevice + ' není v seznamu zařízení z databáze. Log a rámce terminálu s tímto ID se ukazují i tak.');
    note.hidden = false;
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
    $('trace-note').textContent = plural(traceBody.rows.length, forms.frames) + ', nejnovější nahoře';
  }
  listen('/console/events/device/' + encodeURIComponent(pageDevice), {
    reset: () => { $('log').replaceChildren(); traceBody.replaceChildren(); },
    row: showRow,
    line: (line) => appendLine($('log'), line, 5000),
    frames,
    ready: () => { noRow(); document.body.dataset.loaded = '1'; },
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

// A small line chart: each series { points: [[x, y]], color, dash, marks }. It is drawn at
// the size it has on the screen, so that its labels keep their size whatever the width,
// and drawn again when that changes.
const chartFont = 12;
const drawn = new Map();  // chart -> its last arguments
const resized = new ResizeObserver((entries) => {
  for (const e of entries) if (drawn.has(e.target)) drawChart(e.target, ...drawn.get(e.target));
});
function drawChart(target, series, xMin, xMax) {
  if (!drawn.has(target)) resized.observe(target);
  drawn.set(target, [series, xMin, xMax]);
  const W = Math.max(240, Math.round(target.getBoundingClientRect().width) || 600);
  const H = 220, L = 52, R = 12, T = 12, B = 26;
  target.setAttribute('viewBox', `0 0 ${W} ${H}`);
  let top = 0;
  for (const s of series) for (const [x, y] of s.points) if (y !== null && x >= xMin && x <= xMax && y > top) top = y;
  // Four steps of 1, 2, 2.5 or 5 times a power of ten.
  const rough = (top > 0 ? top : 1) / 4, power = Math.pow(10, Math.floor(Math.log10(rough)));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * power).find((v) => v >= rough);
  const yMax = step * 4;
  if (!(xMax > xMin)) { xMax = Date.now(); xMin = xMax - 180000; }
  const px = (x) => L + (x - xMin) / (xMax - xMin) * (W - L - R);
  const py = (y) => H - B - y / yMax * (H - T - B);
  const label = { fill: '#e4e4e4', 'font-size': chartFont, 'font-family': 'DejaVu Sans, sans-serif' };
  const parts = [];
  for (let i = 0; i <= 4; i++) {
    const y = yMax * i / 4;
    parts.push(svg('line', { x1: L, x2: W - R, y1: py(y), y2: py(y), stroke: '#3a4048' }));
    parts.push(svg('text', { ...label, x: L - 5, y: py(y) + 4, 'text-anchor': 'end' },
      Number.isInteger(y) ? y : Number(y.toPrecision(3))));
  }
  const t = (x) => new Date(x).toTimeString().substr(0, 8);
  const ticks = W >= 560 ? 4 : 2;
  for (let i = 0; i <= ticks; i++) {
    const x = xMin + (xMax - xMin) * i / ticks;
    const anchor = i === 0 ? 'start' : i === ticks ? 'end' : 'middle';
    parts.push(svg('line', { x1: px(x), x2: px(x), y1: H - B, y2: H - B + 4, stroke: '#8a9098' }));
    parts.push(svg('text', { ...label, x: px(x), y: H - 7, 'text-anchor': anchor, class: i === ticks ? 'x-end' : 'x-tick' }, t(x)));
  }
  let any = false;
  for (const s of series) {
    const pts = s.points.filter(([x, y]) => y !== null && x >= xMin && x <= xMax);
    any = any || pts.length > 0;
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
  if (!any) parts.push(svg('text', { ...label, x: (L + W - R) / 2, y: (T + H - B) / 2, 'text-anchor': 'middle', class: 'no-data' }, 'Zatím žádná data'));
  target.replaceChildren(...parts);
}

function serverPage() {
  const samples = [];
  const figures = $('figures');
  let load = null;  // the load chart's points, as the window has them
  function fact(name, value) {
    figures.append(el('dt', name));
    figures.append(el('dd', value));
  }
  const ms = (v) => (v === null || v === undefined ? '–' : v.toFixed(1) + ' ms');
  // Every chart ends at the newest sample, the server's now.
  const newest = () => (samples.length ? samples[samples.length - 1].time : Date.now());
  function drawLoad() {
    if (!load) return;
    // The window's colours: crosses 0x00FF80 and the line 0xFF8000 (as 0x00BBGGRR).
    const xMax = newest();
    drawChart($('chart-load'), [
      { points: load.series[0], color: '#80ff00', marks: true },
      { points: load.series[1], color: '#0080ff' }], xMax - 180000, xMax);
  }
  function sample(s) {
    samples.push(s);
    while (samples.length > 180) samples.shift();
    figures.replaceChildren();
    fact('Naslouchá', s.listening ? 'ano' : 'ne');
    const h = lastHealth;
    fact('Databáze', !h ? 'stav neznámý' : (h.database ? 'dostupná' : 'nedostupná') +
      ', čekání na ni (99. percentil) ' + h.databaseWaitP99Ms + ' ms');
    fact('Připojená spojení', s.terminals);
    fact('Registrovaná zařízení', s.registered);
    fact('Průchody za sekundu', s.passagesPerSecond);
    fact('Doba průchodu (průměr / 99. percentil)', ms(s.latencyMeanMs) + ' / ' + ms(s.latencyP99Ms));
    const g = s.gate;
    fact('Brána databáze', 'limit ' + g.limit + ', běží ' + g.running + ', čeká ' + g.waiting +
      ', nejdelší fronta ' + g.maxWaiting + ', čekalo ' + g.waited + ' z ' + g.admitted +
      ', nejdelší čekání ' + g.waitMaxMs.toFixed(1) + ' ms');
    const p = s.pool;
    fact('Sdílená připojení k databázi', p.size ? 'velikost ' + p.size + ', otevřeno ' + p.open +
      (p.gate ? ', běží ' + p.gate.running + ', čeká ' + p.gate.waiting : '') : 'žádná (každý terminál má své připojení)');
    const xMax = s.time, xMin = xMax - 180000;
    drawChart($('chart-passages'), [{ points: samples.map((x) => [x.time, x.passagesPerSecond]), color: '#7fd4ff' }], xMin, xMax);
    drawChart($('chart-latency'), [
      { points: samples.map((x) => [x.time, x.latencyMeanMs]), color: '#ffd27f' },
      { points: samples.map((x) => [x.time, x.latencyP99Ms]), color: '#ff8f8f', dash: true }], xMin, xMax);
    drawLoad();
  }
  function chart(c) {
    load = c;
    drawLoad();
  }
  function unrecognised(u) {
    $('unrecognised').replaceChildren(...unknownItems(u.lines));
  }
  // The audit trail, read from its file on request: the last lines that match the filter.
  async function audit() {
    const query = new URLSearchParams();
    for (const name of ['user', 'device', 'since']) {
      const value = $('audit-' + name).value.trim();
      if (value) query.set(name, value);
    }
    try {
      const r = await fetch('/console/api/audit?' + query, { credentials: 'same-origin', cache: 'no-store' });
      if (!r.ok) throw new Error(String(r.status));
      const data = await r.json();
      $('audit').replaceChildren(...data.lines.map((line) => el('li', line)));
      const list = $('audit');
      list.scrollTop = list.scrollHeight;
    } catch (e) {
      notice('Auditní záznam se nepodařilo načíst.', true);
    }
  }
  $('audit-filter').addEventListener('submit', (event) => { event.preventDefault(); audit(); });
  audit();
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
$('notice').addEventListener('click', hideNotice);
watchEmpty();
watchDatabase();
if (page === 'devices') devicesPage();
else if (page === 'device') devicePage();
else if (page === 'server') serverPage();
