// The wizard's browser front end in Debian's chromium, driven by Playwright (playwright-core
// from platform/wt's test tools, no browser download), against a wizard host that shows the
// transport agents' error page and then the start page:
// - the address's secret good once, a foreign Host, no cookie or a foreign Origin refused (also
//   for the WebSocket), unknown resources 404;
// - the pages' style sheet and images served, the error page's "exhref" link opening a new tab
//   and its Continue going on;
// - on the WebSocket: a forged click on the disabled Next refused and changing nothing, a
//   message that does not parse closing that socket only;
// - the language list: "ru" shows Russian and the Russian licence, which prints;
// - a second page of the same browser starting from the wizard's state, the first one closed;
// - the check box enabling Next, Next showing the ready page, the exit question, No then Yes;
// - with settings of an earlier installation: the store's password typed in the page reaches the
//   wizard but never comes back to the browser.
//   node browser_test.mjs WIZARD_HOST WORKDIR
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [hostBin, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });

// A raw request, so that Host and Origin can be anything.
function request(port, opts) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: opts.method || 'GET', path: opts.path || '/',
                               headers: opts.headers || {} }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode, body: '' }); });
    req.on('error', reject);
    if (opts.body) req.write(opts.body);
    req.end();
  });
}
const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };

// A wizard host in a mode; its address, its output so far and its end.
async function startHost(mode) {
  const urlFile = path.join(work, 'url-' + mode);
  fs.rmSync(urlFile, { force: true });
  const proc = spawn(hostBin, [urlFile, mode], { stdio: ['ignore', 'pipe', 'inherit'] });
  const h = { proc, out: '', address: '' };
  proc.stdout.on('data', (d) => (h.out += d));
  h.exit = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  for (let i = 0; i < 400 && !h.address; ++i) {
    await new Promise((r) => setTimeout(r, 50));
    if (fs.existsSync(urlFile)) h.address = fs.readFileSync(urlFile, 'utf8').trim();
  }
  if (!h.address) throw new Error('wizard host did not start');
  return h;
}
const first = await startHost('error');
const host = first.proc, hostExit = first.exit, address = first.address;
const { port, searchParams } = new URL(address);
const token = searchParams.get('token');
const origin = `http://127.0.0.1:${port}`;

const hostHeader = { Host: `127.0.0.1:${port}` };
check((await request(port, { path: '/', headers: hostHeader })).status === 403, 'no secret: 403');
check((await request(port, { path: '/?token=' + 'f'.repeat(32), headers: hostHeader })).status === 403,
      'a wrong secret: 403');
check((await request(port, { path: '/?token=' + token, headers: { Host: `evil.example:${port}` } })).status === 403,
      'a foreign Host: 403');
check((await request(port, { path: '/res/settings.css', headers: hostHeader })).status === 403,
      'a style sheet without the cookie: 403');
check((await request(port, { path: '/ws', headers: { ...hostHeader, ...upgrade, Origin: origin } })).status === 403,
      'the WebSocket without the cookie: 403');

// the page's own socket messages, seen from the page
async function wsProbe(page, messages) {
  return page.evaluate(async (msgs) => {
    const ws = new WebSocket('ws://' + location.host + '/ws');
    const got = [];
    let closed = false;
    ws.onmessage = (e) => got.push(JSON.parse(e.data));
    ws.onclose = () => { closed = true; };
    await new Promise((r, j) => { ws.onopen = r; ws.onerror = j; });
    const wait = async (cond) => { for (let i = 0; i < 200 && !cond(); ++i) await new Promise((r) => setTimeout(r, 50)); };
    await wait(() => got.some((m) => m.t === 'state'));
    for (const m of msgs) ws.send(typeof m === 'string' ? m : JSON.stringify(m));
    await wait(() => closed || got.filter((m) => m.t === 'reply').length >= msgs.length);
    ws.close();
    return { replies: got.filter((m) => m.t === 'reply'), closed, states: got.filter((m) => m.t === 'state').length };
  }, messages);
}

const { browser, context } = await launch();
try {
  await context.route(/support\.vexlor\.example/, (r) => r.fulfill({ status: 200, contentType: 'text/plain', body: 'docs' }));
  const page = await context.newPage();
  await page.goto(address);
  const errorStep = page.locator('[id="error-step"]');
  await errorStep.waitFor({ state: 'visible', timeout: 20000 });
  check(true, 'the error page is shown first');

  const other = await browser.newContext();
  const again = await other.newPage();
  const second = await again.goto(address);
  check(second.status() === 403, 'the secret is good once: a second browser gets 403');
  await other.close();

  const cookie = (await context.cookies()).find((c) => c.name === 'vxlsetup');
  check(cookie && cookie.httpOnly, 'the session cookie is HttpOnly');
  const withCookie = { ...hostHeader, Cookie: `vxlsetup=${cookie.value}` };
  const css = await request(port, { path: '/res/settings.css', headers: withCookie });
  check(css.status === 200 && css.body.includes('body#installer'), 'the style sheet is served');
  for (const p of ['/res/nothing.css', '/res/../index.html', '/res/index.html', '/print', '/state'])
    check((await request(port, { path: p, headers: withCookie })).status === 404, `${p}: 404`);
  check((await request(port, { path: '/ws', headers: { ...withCookie, ...upgrade, Origin: 'http://evil.example' } })).status === 403,
        'the WebSocket from another origin: 403');

  const h1 = await errorStep.locator('h1').first();
  check(await h1.evaluate((e) => getComputedStyle(e).color) === 'rgb(11, 90, 143)', 'the pages are drawn with their style sheet');

  const link = page.locator('#error_step_text a');
  check(await link.isVisible(), 'the error text carries its link');
  const [tab] = await Promise.all([context.waitForEvent('page', { timeout: 10000 }), link.click()]);
  await tab.waitForLoadState();
  check(tab.url() === 'https://support.vexlor.example/agents', `the "exhref" link opens a new tab (${tab.url()})`);
  await tab.close();

  await page.locator('#error_step_button').click();
  const start = page.locator('[id="01_start"]');
  await start.waitFor({ state: 'visible', timeout: 20000 });
  check(first.out.includes('error page answered'), 'Continue on the error page goes on to the start page');
  await page.waitForFunction(() => { const i = document.getElementById('logo'); return i && i.complete && i.naturalWidth > 0; },
                             null, { timeout: 10000 });
  check(true, 'the logo image is served');
  check(await page.locator('#start_next').isDisabled(), 'Next is disabled before the check box');

  const uid = Number(await page.locator('#start_next').getAttribute('data-uid'));
  const forged = await wsProbe(page, [{ t: 'event', u: uid, e: 'click' }, { t: 'event', u: 999999, e: 'click' }]);
  check(forged.replies.length === 2 && !forged.replies[0].ok && /disabled/.test(forged.replies[0].error),
        `a forged click on the disabled Next is refused (${JSON.stringify(forged.replies[0])})`);
  check(forged.replies[1] && !forged.replies[1].ok, 'an event on an unknown element is refused');
  const bad = await wsProbe(page, ['{"t":"event","u":']);
  check(bad.closed && bad.replies.length === 0, 'a message that does not parse closes its socket');
  const deep = await wsProbe(page, [{ t: 'event', u: uid, e: 'click', v: [[['x']]] }]);
  check(deep.closed, 'a message of another shape closes its socket');
  const long = await wsProbe(page, [{ t: 'event', u: uid, e: 'value', v: 'x'.repeat(20000) }]);
  check(long.closed && long.replies.length === 0, 'an oversized message closes its socket');
  await page.waitForTimeout(300);
  check(await start.isVisible() && await page.locator('#start_next').isDisabled(), 'the start page is unchanged');

  await page.locator('select.language_select').first().selectOption('ru');
  await page.waitForFunction(() => /Добро пожаловать/.test(document.querySelector('[id="01_start"] h1').textContent),
                             null, { timeout: 10000 });
  check(true, 'choosing "ru" in the language list shows the pages in Russian');
  await page.locator('#license_link').click();
  const license = page.locator('#license_text');
  await license.waitFor({ state: 'visible', timeout: 10000 });
  check((await license.textContent()).includes('Лицензионное соглашение'), 'the licence is the Russian one');
  await page.locator('[id="license-print-button"]').click();
  await page.waitForFunction(() => document.body.dataset.printed === '1', null, { timeout: 10000 });
  const printed = await page.evaluate(() => document.getElementById('print-frame').contentDocument.body.textContent);
  check(printed.includes('Лицензионное соглашение'), 'Print prints the licence in the browser');
  await page.locator('[id="license-ok-button"]').click();
  await start.waitFor({ state: 'visible', timeout: 10000 });

  // the browser closed and opened again on the address without its secret: the same wizard
  await page.close();
  const page2 = await context.newPage();
  await page2.goto(origin + '/');
  const start2 = page2.locator('[id="01_start"]');
  await start2.waitFor({ state: 'visible', timeout: 20000 });
  check(/Добро пожаловать/.test(await start2.locator('h1').textContent()), 'a page opened again shows the wizard as it is');

  await page2.locator('#notify_user').click();
  await page2.waitForFunction(() => { const b = document.getElementById('start_next'); return b && !b.disabled; },
                              null, { timeout: 10000 });
  check(true, 'the check box enables Next');
  await page2.locator('#start_next').click();
  const ready = page2.locator('[id="06_ready"]');
  await ready.waitFor({ state: 'visible', timeout: 10000 });
  check(!(await start2.isVisible()), 'Next shows the ready page');

  await page2.locator('#ready_exit').click();
  const box = page2.locator('#box');
  await box.waitFor({ state: 'visible', timeout: 10000 });
  const underBox = await wsProbe(page2, [{ t: 'event', u: Number(await page2.locator('#ready_exit').getAttribute('data-uid')), e: 'click' }]);
  check(underBox.replies[0] && !underBox.replies[0].ok, 'an event while the box is open is refused');
  await page2.locator('#box-buttons button', { hasText: 'No' }).click();
  await box.waitFor({ state: 'hidden', timeout: 10000 });
  await page2.waitForTimeout(300);
  check(await ready.isVisible(), 'No to the exit question keeps the ready page');
  await page2.locator('#ready_exit').click();
  await box.waitFor({ state: 'visible', timeout: 10000 });
  await page2.locator('#box-buttons button', { hasText: 'Yes' }).click();
  const code = await Promise.race([hostExit, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
  check(code === 3 && first.out.includes('decided: no'), `Yes ends the wizard without a decision (${code})`);

  const old = await startHost('old');
  try {
    const p = await context.newPage();
    await p.goto(old.address);
    await p.locator('[id="01_start"]').waitFor({ state: 'visible', timeout: 20000 });
    await p.locator('#notify_user').click();
    await p.waitForFunction(() => { const b = document.getElementById('start_next'); return b && !b.disabled; },
                            null, { timeout: 10000 });
    await p.locator('#start_next').click();
    await p.locator('[id="05_old_settings"]').waitFor({ state: 'visible', timeout: 10000 });
    await p.locator('#old_settings_username').fill('kvdadmin');
    await p.locator('#old_settings_username').press('Tab');
    await p.locator('#old_settings_password').fill('S3cret-pw');
    await p.locator('#old_settings_password').press('Tab');
    const seen = await p.evaluate(async () => {
      const ws = new WebSocket('ws://' + location.host + '/ws');
      const got = [];
      ws.onmessage = (e) => got.push(e.data);
      for (let i = 0; i < 200 && !got.some((m) => m.includes('kvdadmin')); ++i) await new Promise((r) => setTimeout(r, 50));
      ws.close();
      return got.join('\n');
    });
    check(seen.includes('kvdadmin') && !seen.includes('S3cret-pw'), 'the user name comes back to the browser, the password never');
    await p.locator('#old_settings_next').click();
    await p.locator('[id="06_ready"]').waitFor({ state: 'visible', timeout: 10000 });
    await p.locator('#ready_exit').click();
    await p.locator('#box').waitFor({ state: 'visible', timeout: 10000 });
    await p.locator('#box-buttons button', { hasText: 'Yes' }).click();
    await Promise.race([old.exit, new Promise((r) => setTimeout(r, 20000))]);
    check(old.out.includes('store password taken: yes'), 'the password typed in the page reaches the wizard');
  } finally {
    old.proc.kill('SIGKILL');
  }
} catch (e) {
  check(false, e.stack);
} finally {
  await browser.close();
  host.kill('SIGKILL');
}
process.exit(failures() ? 1 : 0);
