// The web console in Chromium, driven by Playwright: each case of the console's browser
// checks in turn against one running server, with real terminals.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const { chromium } = await import(join(process.env.KVT_PLAYWRIGHT, 'index.mjs'));
const base = process.env.KVT_CONSOLE_URL;
const token = process.env.KVT_TOKEN;
const shots = process.env.KVT_SCREENSHOTS;

let failed = 0;
let passed = 0;
function check(name, ok, detail = '') {
  if (ok) passed++;
  else { failed++; console.log(`FAILED: ${name} ${detail}`); }
}
async function step(name, body) {
  const started = Date.now();
  try { await body(); } catch (e) { failed++; console.log(`FAILED: ${name}: ${e.stack || e}`); }
  console.log(`${name}: ${Date.now() - started} ms`);
}

// One kvt-terminal: its output collected, its input open for commands.
class Terminal {
  constructor(id, hello) {
    this.output = '';
    this.proc = spawn(process.env.KVT_TERMINAL, ['--id', String(id), '--port',
      process.env.KVT_TERMINAL_PORT, '--hello', hello, '--timeout', '20000', '--linger', '500',
      '--quiet-echo'], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.output += d.toString('utf8'); });
    this.proc.stderr.on('data', (d) => { this.output += d.toString('utf8'); });
  }
  send(line) { this.proc.stdin.write(line + '\n'); }
  async waitFor(text, ms = 15000) {
    const end = Date.now() + ms;
    while (!this.output.includes(text)) {
      if (Date.now() > end) throw new Error(`"${text}" not in the terminal's output:\n${this.output}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }
  stop() { this.proc.stdin.end(); this.proc.kill('SIGTERM'); }
}

// The frame as it goes over the wire, built here on its own: length (data + 7), number,
// identifier (all 16-bit little-endian), two command bytes, UTF-8 data, 0xFF.
function frameHex(number, id, cmd, data) {
  const d = Buffer.from(data, 'utf8');
  const b = Buffer.alloc(d.length + 9);
  b.writeUInt16LE(d.length + 7, 0);
  b.writeUInt16LE(number, 2);
  b.writeUInt16LE(id, 4);
  b.write(cmd.padEnd(2, '\0'), 6, 'latin1');
  d.copy(b, 8);
  b[b.length - 1] = 0xff;
  return [...b].map((x) => x.toString(16).padStart(2, '0').toUpperCase()).join(' ');
}

const profile = mkdtempSync(join(process.env.KVT_PROFILE || tmpdir(), 'chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1280, height: 900 },
});
const errors = [];
const page = context.pages()[0] || await context.newPage();
// Generous: a loaded machine (CI, benchmarks beside) slows the browser, never the verdict.
page.setDefaultTimeout(90000);
page.on('pageerror', (e) => errors.push(String(e)));
page.on('dialog', (d) => { errors.push('a script dialog opened: ' + d.message()); d.dismiss(); });
const terminals = [];
const row = (id) => page.locator(`#devices tr[data-id="${id}"]`);
// Runs a row's command from its action menu.
async function rowCommand(id, kind) {
  await row(id).locator('td.actions button').click();
  await page.click(`#actions-dialog button[value="${kind}"]`);
}
const cell = (id, column) => row(id).locator(`:nth-child(${column + 1})`);

await step('login with a wrong token, then the right one', async () => {
  await page.goto(base + '/console/');
  check('an unknown visitor is sent to the login', page.url().includes('/console/login?next='), page.url());
  const started = Date.now();
  await page.fill('#token', 'wrong-' + token);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  check('a wrong token is refused', (await page.textContent('#message')).includes('Neplatný token.'));
  check('a wrong token is answered late', Date.now() - started >= 300, `${Date.now() - started} ms`);
  await page.screenshot({ path: join(shots, 'console-login.png') });
  check('the login page names its icon', await page.getAttribute('link[rel=icon]', 'href') === '/console/assets/favicon.svg');
  await page.fill('#token', token);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  check('the right token opens the device list', page.url().endsWith('/console/'), page.url());
  await page.waitForSelector('body[data-loaded="1"]');
  check('the list shows the catalogue', (await page.locator('#devices tbody tr').count()) >= 19);
  console.log(`the device list of ${await page.locator('#devices tbody tr').count()} rows, from the page's request: first rows laid out in ${await page.getAttribute('body', 'data-first-rows-ms')} ms, all rows in ${await page.getAttribute('body', 'data-render-ms')} ms`);
  check('no terminal yet: "0 připojených zařízení"', await page.innerText('#connected-text') === '0 připojených zařízení',
    await page.innerText('#connected-text'));
  await page.waitForSelector('#db[data-state="on"]');
  check('the header shows the database reachable', await page.textContent('#db') === 'Databáze: dostupná', await page.textContent('#db'));
  check('no unrecognised device: "0 nerozpoznaných zařízení"', await page.textContent('#unknown-count') === '0 nerozpoznaných zařízení');
  await page.fill('#filter', 'nic-takového-tu-není');
  check('a filter that matches nothing says so', await page.isVisible('#devices-empty') &&
    await page.textContent('#devices-empty') === 'Žádné zařízení neodpovídá filtru');
  await page.fill('#filter', '');
  check('the note goes with the filter', !(await page.isVisible('#devices-empty')));
  // One helper makes every count's words: 1 / 2 to 4 / the rest.
  const plurals = await page.evaluate(() => [0, 1, 2, 5].map((n) =>
    [plural(n, forms.connected), plural(n, forms.unknown), plural(n, forms.frames)].join(', ')));
  const expected = [
    '0 připojených zařízení, 0 nerozpoznaných zařízení, 0 rámců',
    '1 připojené zařízení, 1 nerozpoznané zařízení, 1 rámec',
    '2 připojená zařízení, 2 nerozpoznaná zařízení, 2 rámce',
    '5 připojených zařízení, 5 nerozpoznaných zařízení, 5 rámců',
  ];
  expected.forEach((text, i) => check(`plural forms of ${[0, 1, 2, 5][i]}`, plurals[i] === text, plurals[i]));
  const icon = await page.evaluate(async () => {
    const href = document.querySelector('link[rel=icon]').getAttribute('href');
    const r = await fetch(href);
    const h = (n) => r.headers.get(n);
    return { href, status: r.status, type: h('content-type'), cache: h('cache-control'), csp: h('content-security-policy'),
      nosniff: h('x-content-type-options'), svg: (await r.text()).includes('<svg') };
  });
  check('the favicon is the program\'s icon, served with the assets\' headers',
    icon.href === '/console/assets/favicon.svg' && icon.status === 200 && icon.type === 'image/svg+xml' &&
    icon.cache === 'no-store' && icon.csp.startsWith("default-src 'none'") && icon.nosniff === 'nosniff' && icon.svg,
    JSON.stringify(icon));
  const headers = await page.locator('#devices thead th').allTextContents();
  check('the window\'s columns', headers.join('|').startsWith('Alias|ID|Pripojit|Odstaveno|Typ Brambory|Connected|Stav|Info|IP :  Port'), headers.join('|'));
  // From now on, every change inside the table is noted: one row's update must touch that
  // row alone, never redraw the table.
  await page.evaluate(() => {
    window.__touched = new Set();
    new MutationObserver((list) => {
      for (const m of list) {
        const node = m.target.nodeType === 1 ? m.target : m.target.parentElement;
        const tr = node && node.closest('tr');
        window.__touched.add(tr && tr.dataset.id ? tr.dataset.id : 'table');
      }
    }).observe(document.querySelector('#devices tbody'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === 'kvt_session');
  check('the session cookie is HttpOnly and SameSite=Strict', session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(session));
});

const terminal = new Terminal(3, 'PR Jana');
terminals.push(terminal);
await step('a row turns online when a terminal connects', async () => {
  await page.waitForFunction(() => {
    const r = document.querySelector('#devices tr[data-id="3"]');
    return r && r.cells[5].dataset.value === '-1';
  }, null, { timeout: 15000 });
  check('"Connected" -1 reads "Připojeno", with a tooltip', await cell(3, 5).textContent() === 'Připojeno' &&
    (await cell(3, 5).getAttribute('title')).includes('-1'));
  check('"Connected" 0 reads "Odpojeno"', await cell(4, 5).textContent() === 'Odpojeno' &&
    await cell(4, 5).getAttribute('data-value') === '0');
  check('a legend explains the states', (await page.textContent('#legend')).includes('Připojeno'));
  const bg = await cell(3, 5).evaluate((e) => getComputedStyle(e).backgroundColor);
  check('"Connected" -1 is light green', bg === 'rgb(197, 255, 138)', bg);
  const other = await cell(4, 5).evaluate((e) => getComputedStyle(e).backgroundColor);
  check('"Connected" 0 lies on its band', other === 'rgb(234, 234, 234)' || other === 'rgb(255, 255, 255)', other);
  await page.waitForFunction(() => {
    const r = document.querySelector('#devices tr[data-id="3"]');
    return r && r.cells[8].textContent.startsWith('Peer IP:Port');
  });
  check('the count shows it', (await page.textContent('#connected-count')) === '1');
  check('in words: "1 připojené zařízení"', await page.innerText('#connected-text') === '1 připojené zařízení', await page.innerText('#connected-text'));
  const touched = await page.evaluate(() => [...window.__touched]);
  check('the update touched its row alone', touched.length === 1 && touched[0] === '3', touched.join(','));
  const all = await page.locator('#devices tbody tr').count();
  await page.fill('#filter', 'Kancelář');
  const shown = await page.evaluate(() => [...document.querySelectorAll('#devices tbody tr')].filter((t) => !t.hidden).length);
  check('the filter keeps the matching rows', shown >= 1 && shown < all, `${shown} of ${all}`);
  check('the count of rows shown', (await page.textContent('#shown-count')) === `zobrazeno ${shown} z ${all}`,
    await page.textContent('#shown-count'));
  await page.fill('#filter', '');
  await page.click('#devices thead th:nth-child(2) button');
  await page.click('#devices thead th:nth-child(2) button');
  const ids = await page.locator('#devices tbody tr').evaluateAll((rows) => rows.map((r) => Number(r.cells[1].textContent)));
  check('sorting by ID, descending', ids.every((id, i) => i === 0 || ids[i - 1] >= id), ids.slice(0, 5).join(','));
  await page.click('#devices thead th:nth-child(2) button');
  await page.screenshot({ path: join(shots, 'console-devices.png'), fullPage: false });
});

await step('Block: the terminal gets "BT" from identifier 10', async () => {
  await rowCommand(3, 'block');
  check('the command asks first', await page.locator('#confirm').isVisible());
  await page.screenshot({ path: join(shots, 'console-confirm.png') });
  const tableTop = await page.locator('#devices').evaluate((e) => e.getBoundingClientRect().top);
  await page.click('#confirm-ok');
  await terminal.waitFor('id=10] BT "Server block device"');
  await page.waitForSelector('#notice:has-text("Odesláno")');
  check('the notice lies over the page, the table stays', await page.locator('#notice').evaluate((e) => getComputedStyle(e).position) === 'fixed' &&
    await page.locator('#devices').evaluate((e) => e.getBoundingClientRect().top) === tableTop);
  await page.waitForSelector('#devices tr[data-id="3"][data-blocked="1"] th .badge.blocked');
  check('the row shows "Blokováno"', await row(3).locator('.badge.blocked').textContent() === 'Blokováno');
  check('the other rows do not', await page.locator('#devices .badge.blocked').count() === 1);
  const listed = await page.evaluate(async () => (await (await fetch('/devices')).json()).devices.find((d) => d.id === 3));
  check('/devices says blocked too', listed.blocked === true, JSON.stringify(listed));
  await page.fill('#filter', 'blokováno');
  check('the filter finds blocked rows', await page.evaluate(() => [...document.querySelectorAll('#devices tbody tr')].filter((t) => !t.hidden).map((t) => t.dataset.id).join()) === '3');
  await page.fill('#filter', '');
  await page.click('#notice');
  check('a click takes the notice away', !(await page.isVisible('#notice')));
});

await step('a message with Czech text arrives intact', async () => {
  const text = 'Příliš žluťoučký kůň úpěl ďábelské ódy';
  await rowCommand(3, 'message');
  await page.fill('#message-text', text);
  await page.fill('#message-cmd', 'ZZ');
  await page.click('#message-dialog button[value=ok]');
  await page.click('#confirm-ok');
  await terminal.waitFor(`ZZ "${text}"`);
  // The window's check: a command of three letters is not sent.
  await rowCommand(3, 'message');
  await page.fill('#message-text', 'x');
  await page.fill('#message-cmd', 'ABC');
  await page.click('#message-dialog button[value=ok]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#notice.bad');
  check('a command of three letters is refused', (await page.textContent('#notice')).includes('at most 2'));
});

await step('a POST without the CSRF token is refused', async () => {
  const statuses = await page.evaluate(async () => {
    const plain = await fetch('/devices/3/block', { method: 'POST' });
    const wrong = await fetch('/devices/3/block', { method: 'POST', headers: { 'X-CSRF-Token': 'x' } });
    return [plain.status, wrong.status];
  });
  check('refused without and with a wrong token', statuses[0] === 403 && statuses[1] === 403, String(statuses));
});

await step('the audit trail shows the login, the block and the refusals, filtered', async () => {
  await page.goto(base + '/console/server');
  await page.waitForSelector('#audit li');
  const lines = await page.locator('#audit li').allTextContents();
  check('the login is in the trail', lines.some((l) => l.includes(':: login (console) :: admin (operator) from ')), lines.join('\n'));
  check('the block is in the trail', lines.some((l) => / :: command :: admin \(operator\) from \S+ :: block 3 :: sent$/.test(l)), lines.join('\n'));
  check('the refusals name their reason', lines.filter((l) => l.includes(':: POST /devices/3/block :: csrf')).length === 2, lines.join('\n'));
  await page.fill('#audit-device', '4');
  await page.click('#audit-filter button');
  await page.waitForSelector('[data-empty-for="audit"]:not([hidden])');
  check('a device without lines shows none', await page.locator('#audit li').count() === 0);
  await page.fill('#audit-device', '3');
  await page.click('#audit-filter button');
  await page.waitForSelector('#audit li');
  const three = await page.locator('#audit li').allTextContents();
  check('the filter keeps device 3\'s lines only', three.length >= 3 && three.every((l) => / 3( |$)|\/devices\/3\//.test(l)), three.join('\n'));
});

await step('the trace shows the frames the terminal sent, with the right hex', async () => {
  terminal.send('PR karta 42');
  await terminal.waitFor('PR "karta 42"');
  const number = Number(/-> \[#(\d+) id=3\] PR "karta 42"/.exec(terminal.output)[1]);
  await page.goto(base + '/console/device/3');
  await page.waitForSelector('body[data-loaded="1"]');
  const hello = frameHex(1, 3, 'PR', 'Jana');
  const card = frameHex(number, 3, 'PR', 'karta 42');
  await page.waitForSelector(`#trace td.hex:text-is("${card}")`, { timeout: 10000 });
  check('the first frame, in hex', await page.locator(`#trace td.hex:text-is("${hello}")`).count() === 1, hello);
  const rowText = await page.locator(`#trace tr:has(td.hex:text-is("${card}"))`).innerText();
  check('decoded: direction, command and data', rowText.includes('přijatý') && rowText.includes('karta 42'), rowText);
  check('the block went out too', await page.locator('#trace tr:has-text("Server block device")').count() >= 1);
  check('the page shows the device blocked', await page.isVisible('#device-blocked') &&
    (await page.textContent('#device-row')).includes('Blokováno'));
  check('"Connected" in words, with the window\'s value', (await page.textContent('#device-row')).includes('Připojeno (-1)'));
  check('the frames are counted in words', /^\d+ rám(ec|ce|ců), nejnovější nahoře$/.test(await page.textContent('#trace-note')), await page.textContent('#trace-note'));
  await page.click('#device-actions button[data-command="unblock"]');
  await page.click('#confirm-ok');
  await terminal.waitFor('id=10] BF "Server block device"');
  await page.waitForSelector('#device-blocked', { state: 'detached' });
  check('unblocked: the mark is gone', (await page.textContent('#device-row')).includes('Neblokováno'));
  await page.waitForSelector('#log li');
  check('the device log is shown', (await page.locator('#log li').count()) > 0);
  const json = await page.evaluate(async () => (await fetch('/devices/3/trace')).json());
  check('the trace as JSON', json.frames.some((f) => f.hex === card && f.direction === 'in'), JSON.stringify(json).slice(0, 300));
  await page.screenshot({ path: join(shots, 'console-device.png'), fullPage: true });
  // A device that never connected: every box says that it is empty.
  await page.goto(base + '/console/device/5');
  await page.waitForSelector('body[data-loaded="1"]');
  check('no frames: "Žádné rámce"', await page.isVisible('text=Žádné rámce'));
  check('no log lines: "Žádné řádky logu"', await page.isVisible('text=Žádné řádky logu'));
  check('a catalogue device is not called unknown', !(await page.isVisible('#device-unknown')));
  await page.goto(base + '/console/device/777');
  await page.waitForSelector('body[data-loaded="1"]');
  check('an identifier without a row is said to be unrecognised', await page.isVisible('#device-unknown .badge.unknown'));
});

await step('markup in an alias and in data shows as text', async () => {
  const markup = '<script>window.__xss=3</script>"><img src=x onerror="window.__xss=4">';
  const evil = new Terminal(40, 'PR ' + markup);
  terminals.push(evil);
  await evil.waitFor('<- [');
  await page.goto(base + '/console/');
  await page.waitForSelector('body[data-loaded="1"]');
  await page.waitForFunction(() => document.querySelector('#connected-count').textContent === '2');
  check('in words: "2 připojená zařízení"', await page.innerText('#connected-text') === '2 připojená zařízení', await page.innerText('#connected-text'));
  const alias = await row(40).locator('th').textContent();
  check('the alias as text', alias === '<script>window.__xss=1</script>"><img src=x onerror="window.__xss=2">', alias);
  await page.fill('#filter', 'xss');
  await page.waitForFunction(() => {
    const r = document.querySelector('#devices tr[data-id="40"]');
    return r && r.cells[7].textContent.includes('window.__xss=3');
  }, null, { timeout: 10000 });
  check('the data as text', (await cell(40, 7).textContent()).includes(markup), await cell(40, 7).textContent());
  await page.screenshot({ path: join(shots, 'console-markup.png') });
  await page.goto(base + '/console/device/40');
  await page.waitForSelector('#trace td.data');
  const data = await page.locator('#trace td.data').allTextContents();
  check('the data in the trace as text', data.includes(markup), data.join(' | '));
  check('no markup became an element', await page.locator('main img, main script').count() === 0);
  check('no script of theirs ran', await page.evaluate(() => window.__xss === undefined));
  evil.stop();
});

await step('the server page', async () => {
  await page.goto(base + '/console/server');
  await page.waitForSelector('body[data-loaded="1"]');
  await page.waitForSelector('#figures dd');
  await page.waitForSelector('#log li');
  await page.waitForTimeout(2500);  // a few samples for the charts
  check('the charts are drawn', await page.locator('#chart-passages polyline').count() >= 1);
  check('the log lines keep their colours', await page.locator('#log li').first().evaluate((e) => e.style.borderLeftColor !== ''));
  check('no unrecognised device: the box says so', await page.isVisible('text=Žádná nerozpoznaná zařízení'));
  check('the database among the figures', /Databáze\s*dostupná/.test(await page.innerText('#figures')), await page.innerText('#figures'));
  const labels = await page.evaluate(() => [...document.querySelectorAll('svg.chart text')].map((t) => t.getBoundingClientRect().height));
  check('chart labels are readable (at least 11 px)', labels.length > 0 && Math.min(...labels) >= 11, String(Math.min(...labels)));
  const ends = await page.evaluate(() => ['chart-load', 'chart-passages'].map((id) => document.querySelector(`#${id} .x-end`).textContent));
  check('the load chart ends at the newest sample, as the others', ends[0] === ends[1], ends.join(' / '));
  await page.screenshot({ path: join(shots, 'console-server.png'), fullPage: true });
  await page.setViewportSize({ width: 820, height: 1100 });
  await page.goto(base + '/console/');
  await page.waitForSelector('body[data-loaded="1"]');
  await page.screenshot({ path: join(shots, 'console-tablet.png') });
  await page.setViewportSize({ width: 1280, height: 900 });
});

// Logs out, and in with another token; the page asked for is where the login leads.
async function loginAs(which, path = '/console/') {
  if (await page.locator('form.logout button').count())
    await Promise.all([page.waitForNavigation(), page.click('form.logout button')]);
  await page.goto(base + path);
  await page.fill('#token', which);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  await page.waitForSelector('body[data-loaded="1"]');
}

// A relay to the admin interface that the test can cut, as a network that breaks.
const relay = await new Promise((resolve) => {
  const open = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(Number(new URL(base).port), '127.0.0.1');
    const end = () => { inbound.destroy(); outbound.destroy(); open.delete(inbound); };
    for (const s of [inbound, outbound]) { s.on('error', end); s.on('close', end); }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
    open.add(inbound);
  });
  server.listen(0, '127.0.0.1', () => resolve({
    url: 'http://127.0.0.1:' + server.address().port,
    cut: () => { for (const s of open) s.destroy(); },
    close: () => server.close(),
  }));
});

await step('a reconnect replaces the history instead of adding to it', async () => {
  await page.goto(relay.url + '/console/device/3');
  await page.waitForSelector('body[data-loaded="1"]');
  await page.waitForSelector('#trace tbody tr');
  // Rows of the trace and lines of the log, each as the page shows it: none twice.
  const twice = () => page.evaluate(() => {
    const keys = [...document.querySelectorAll('#trace tbody tr, #log li')].map((e) => e.textContent);
    return keys.length - new Set(keys).size;
  });
  const before = await page.locator('#trace tbody tr').count();
  // The network between the page and the server breaks: every connection through the relay
  // is cut, and the page's stream connects again by itself.
  const reconnected = page.waitForResponse((r) => r.url().includes('/console/events/device/3'), { timeout: 30000 });
  relay.cut();
  await page.waitForSelector('#live.off', { timeout: 20000 });
  await reconnected;
  await page.waitForSelector('#live.on', { timeout: 20000 });
  await page.waitForTimeout(500);
  const after = await page.locator('#trace tbody tr').count();
  check('the same frames after the reconnect', after >= before && after < before + 5, `${before} -> ${after}`);
  check('no frame or line shown twice', (await twice()) === 0, String(await twice()));
  check('the frame count says what is shown',
    (await page.textContent('#trace-note')).startsWith(String(after)), await page.textContent('#trace-note'));
});

await step('bidirectional and C1 characters are shown escaped, as in the log files', async () => {
  const tricky = 'bidi \u202Eevil\u202C and \u009B31m';
  const t = new Terminal(5, 'PR ' + tricky);
  terminals.push(t);
  await t.waitFor('<- [');
  await page.goto(base + '/console/device/5');
  await page.waitForSelector('#trace td.data');
  const data = await page.locator('#trace td.data').allTextContents();
  check('the trace shows the escapes', data.includes('bidi \\u202Eevil\\u202C and \\u009B31m'), JSON.stringify(data));
  const shown = await page.evaluate(() => document.body.innerText);
  check('no bidirectional or C1 character on the page', !/[\u202A-\u202E\u2066-\u2069\u0080-\u009F]/.test(shown));
  t.stop();
});

await step('a viewer reads but may not command', async () => {
  await loginAs(process.env.KVT_VIEWER_TOKEN, '/console/device/3');
  check('the login led back to the page asked for', page.url().endsWith('/console/device/3'), page.url());
  check('a viewer gets no command buttons', await page.locator('#device-actions button').count() === 0);
  const answer = await page.evaluate(async () => {
    const csrf = document.querySelector('meta[name="csrf-token"]').content;
    const r = await fetch('/devices/3/block', { method: 'POST', headers: { 'X-CSRF-Token': csrf } });
    return [r.status, (await r.json()).error];
  });
  check('a viewer\'s command is refused', answer[0] === 403 && /viewer/.test(answer[1]), String(answer));
  check('the viewer\'s name is shown', (await page.textContent('#user')) === 'petr', await page.textContent('#user'));
  await loginAs(token, '/console/server');
  check('back as the operator, on the server page', page.url().endsWith('/console/server'), page.url());
});

await step('logins and commands are counted', async () => {
  const metrics = await (await fetch(base + '/metrics', { headers: { Authorization: 'Bearer ' + token } })).text();
  // The value of the series of that name with all of those labels.
  const value = (name, labels) => {
    const line = metrics.split('\n').find((l) => l.startsWith(name + '{') &&
      Object.entries(labels).every(([k, v]) => l.includes(`${k}="${v}"`)));
    return line ? Number(line.split(' ').pop()) : 0;
  };
  const all = metrics.split('\n').filter((l) => l.startsWith('kvt_admin')).join(' | ');
  check('failed console logins counted', value('kvt_admin_logins_total', { channel: 'console', result: 'refused' }) >= 1, all);
  check('console logins counted', value('kvt_admin_logins_total', { channel: 'console', result: 'ok' }) >= 3, all);
  check('the block counted', value('kvt_admin_commands_total', { user: 'admin', command: 'block', status: '200' }) >= 1, all);
  check('the viewer\'s refused command counted', value('kvt_admin_commands_total', { user: 'petr', command: 'block', status: '403' }) === 1, all);
});

// A site's view: 36 terminals of the catalogue (one blocked), three whose identifier has no
// row, on screens of two sizes.
await step('many terminals, unknown ones, one blocked, at 1366x768 and 1920x1080', async () => {
  const load = spawn(process.env.KVT_LOADGEN, ['--mode', 'idle', '--port', process.env.KVT_TERMINAL_PORT,
    '--terminals', '36', '--first-id', '1000', '--hold', '300'], { stdio: ['ignore', 'ignore', 'inherit'] });
  const unknown = [20, 777, 778].map((id) => new Terminal(id, 'PR neznámý'));
  terminals.push(...unknown);
  try {
    await page.goto(base + '/console/');
    await page.waitForSelector('body[data-loaded="1"]');
    await page.waitForFunction(() => Number(document.querySelector('#connected-count').textContent) >= 37 &&
      document.querySelectorAll('#unknown li').length === 3, null, { timeout: 60000 });
    const connected = Number(await page.textContent('#connected-count'));
    check('many connected, in words', await page.innerText('#connected-text') === connected + ' připojených zařízení', await page.innerText('#connected-text'));
    check('"3 nerozpoznaná zařízení"', await page.textContent('#unknown-count') === '3 nerozpoznaná zařízení', await page.textContent('#unknown-count'));
    await page.click('#unknown-box summary');
    check('an unrecognised device links to its page', await page.getAttribute('#unknown a:has-text("777 :: ")', 'href') === '/console/device/777');
    check('and is marked so', await page.locator('#unknown li .badge.unknown').count() === 3);
    await page.click('#unknown-box summary');
    await page.evaluate(async (csrf) => fetch('/devices/1005/block', { method: 'POST', headers: { 'X-CSRF-Token': csrf } }),
      await page.getAttribute('meta[name="csrf-token"]', 'content'));
    await page.waitForSelector('#devices tr[data-id="1005"][data-blocked="1"]', { state: 'attached' });
    for (const [width, height, least] of [[1366, 768, 26], [1920, 1080, 40]]) {
      await page.setViewportSize({ width, height });
      await page.goto(base + '/console/');
      await page.waitForSelector('body[data-loaded="1"]');
      // Rows of one line each, however long their texts: so many fit on the screen.
      const fit = await page.evaluate(() => {
        const rows = [...document.querySelectorAll('#devices tbody tr')]
          .filter((r) => r.getBoundingClientRect().bottom <= innerHeight);
        const heights = rows.map((r) => r.getBoundingClientRect().height);
        return { shown: rows.length, tallest: Math.max(...heights), lowest: Math.min(...heights) };
      });
      console.log(`${width}x${height}: ${fit.shown} rows on the screen, ${fit.lowest.toFixed(1)} to ${fit.tallest.toFixed(1)} px high`);
      check(`${width}x${height}: at least ${least} rows on the screen, each of one line`,
        fit.shown >= least && fit.tallest - fit.lowest < 1, JSON.stringify(fit));
      await page.screenshot({ path: join(shots, `console-devices-${width}.png`) });
      await page.check('#only-connected');
      await page.screenshot({ path: join(shots, `console-devices-connected-${width}.png`) });
      await page.goto(base + '/console/device/1005');
      await page.waitForSelector('body[data-loaded="1"]');
      await page.waitForSelector('#device-blocked');
      await page.screenshot({ path: join(shots, `console-device-${width}.png`) });
      await page.goto(base + '/console/server');
      await page.waitForSelector('body[data-loaded="1"]');
      await page.waitForSelector('#unrecognised a');
      await page.waitForTimeout(1500);  // a sample or two for the charts
      await page.screenshot({ path: join(shots, `console-server-${width}.png`) });
    }
    check('the server page lists the unrecognised devices, linked', await page.locator('#unrecognised a').count() === 3);
    await page.setViewportSize({ width: 1280, height: 900 });
  } finally {
    load.kill('SIGTERM');
    for (const t of unknown) t.stop();
  }
});

await step('the session expires', async () => {
  // No page of the session is open now: after its idle time (10 s here) it has ended.
  await page.goto('about:blank');
  await page.waitForTimeout(11500);
  await page.goto(base + '/console/');
  check('back at the login', page.url().includes('/console/login?expired=1'), page.url());
  check('the login says why', (await page.textContent('#message')).includes('Relace vypršela'));
  const status = await page.evaluate(async () => (await fetch('/console/api/devices')).status);
  check('the API refuses the ended session', status === 401, String(status));
});

check('no script errors on the pages', errors.length === 0, errors.join('; '));
relay.close();
for (const t of terminals) t.stop();
await context.close();
console.log(`console browser checks: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
