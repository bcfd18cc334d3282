// The wizard's browser front end in Debian's chromium, driven by Playwright (playwright-core
// from platform/wt's test tools, no browser download): the address's secret good once, a
// foreign Host or Origin refused, a forged click on the disabled Next changing nothing, the
// check box enabling Next, Next showing the ready page, and the exit question, No then Yes.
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
    req.on('error', reject);
    if (opts.body) req.write(opts.body);
    req.end();
  });
}

const urlFile = path.join(work, 'url');
fs.rmSync(urlFile, { force: true });
const host = spawn(hostBin, [urlFile], { stdio: ['ignore', 'pipe', 'inherit'] });
let hostOut = '';
host.stdout.on('data', (d) => (hostOut += d));
const hostExit = new Promise((resolve) => host.on('exit', (code) => resolve(code)));
let address = '';
for (let i = 0; i < 400 && !address; ++i) {
  await new Promise((r) => setTimeout(r, 50));
  if (fs.existsSync(urlFile)) address = fs.readFileSync(urlFile, 'utf8').trim();
}
if (!address) throw new Error('wizard host did not start');
const { port, searchParams } = new URL(address);
const token = searchParams.get('token');

const hostHeader = { Host: `127.0.0.1:${port}` };
check((await request(port, { path: '/', headers: hostHeader })).status === 403, 'no secret: 403');
check((await request(port, { path: '/?token=' + 'f'.repeat(32), headers: hostHeader })).status === 403,
      'a wrong secret: 403');
check((await request(port, { path: '/?token=' + token, headers: { Host: `evil.example:${port}` } })).status === 403,
      'a foreign Host: 403');
check((await request(port, { path: '/state', headers: hostHeader })).status === 403, 'the state without the cookie: 403');

const { browser, context } = await launch();
try {
  const page = await context.newPage();
  await page.goto(address);
  const start = page.locator('[id="01_start"]');
  await start.waitFor({ state: 'visible', timeout: 20000 });
  check(await page.locator('#start_next').isDisabled(), 'Next is disabled before the check box');

  const other = await browser.newContext();
  const again = await other.newPage();
  const second = await again.goto(address);
  check(second.status() === 403, 'the secret is good once: a second browser gets 403');
  await other.close();

  const cookie = (await context.cookies()).find((c) => c.name === 'vxlsetup');
  check(cookie && cookie.httpOnly, 'the session cookie is HttpOnly');
  const uid = await page.locator('#start_next').getAttribute('data-uid');
  const forged = await page.evaluate(async (u) => {
    const r = await fetch('/event', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                      body: JSON.stringify({ u: Number(u), e: 'click' }) });
    return r.status;
  }, uid);
  check(forged === 409, 'a forged click on the disabled Next is refused');
  await page.waitForTimeout(500);
  check(await start.isVisible(), 'the start page is still shown');
  const foreign = await request(port, { method: 'POST', path: '/event', body: JSON.stringify({ u: Number(uid), e: 'click' }),
                                        headers: { ...hostHeader, Cookie: `vxlsetup=${cookie.value}`,
                                                   Origin: 'http://evil.example', 'Content-Type': 'application/json' } });
  check(foreign.status === 403, 'an event from another origin: 403');
  const bad = await request(port, { method: 'POST', path: '/event', body: '{"u":',
                                    headers: { ...hostHeader, Cookie: `vxlsetup=${cookie.value}`,
                                               Origin: `http://127.0.0.1:${port}` } });
  check(bad.status === 409, 'a bad event is refused');
  check((await request(port, { path: '/nothing', headers: { ...hostHeader, Cookie: `vxlsetup=${cookie.value}` } })).status === 404,
        'an unknown resource: 404');

  await page.locator('#notify_user').click();
  await page.waitForFunction(() => { const b = document.getElementById('start_next'); return b && !b.disabled; },
                             null, { timeout: 10000 });
  check(true, 'the check box enables Next');
  await page.locator('#start_next').click();
  const ready = page.locator('[id="06_ready"]');
  await ready.waitFor({ state: 'visible', timeout: 10000 });
  check(!(await start.isVisible()), 'Next shows the ready page');

  await page.locator('#ready_exit').click();
  const box = page.locator('#box');
  await box.waitFor({ state: 'visible', timeout: 10000 });
  await page.locator('#box-buttons button', { hasText: 'No' }).click();
  await box.waitFor({ state: 'hidden', timeout: 10000 });
  await page.waitForTimeout(300);
  check(await ready.isVisible(), 'No to the exit question keeps the ready page');
  await page.locator('#ready_exit').click();
  await box.waitFor({ state: 'visible', timeout: 10000 });
  await page.locator('#box-buttons button', { hasText: 'Yes' }).click();
  const code = await Promise.race([hostExit, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
  check(code === 3 && hostOut.includes('decided: no'), `Yes ends the wizard without a decision (${code})`);
} catch (e) {
  check(false, e.stack);
} finally {
  await browser.close();
  host.kill('SIGKILL');
}
process.exit(failures() ? 1 : 0);
