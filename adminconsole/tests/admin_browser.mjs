// The administration console in Debian's chromium, driven by Playwright (the UI layer's
// test tools): log-in with Enter, a start-page link, back and forward, a language link,
// the question before an edited page goes, an upload, logout to a new log-in, a screenshot.
//   node admin_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD
import { execSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';

const here = path.dirname(url.fileURLToPath(import.meta.url));
const tools = path.join(here, '..', '..', 'platform', 'wt', 'test-tools');
if (!fs.existsSync(path.join(tools, 'node_modules', 'playwright-core'))) {
  execSync('npm ci --no-audit --no-fund', { cwd: tools, stdio: 'inherit' });
}
const require = createRequire(path.join(tools, 'package.json'));
const { chromium } = require('playwright-core');

const [port, crt, work, user, password] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const spki = execSync(`openssl x509 -in '${crt}' -pubkey -noout | openssl pkey -pubin -outform der | ` +
                      `openssl dgst -sha256 -binary | base64`).toString().trim();
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  throw new Error('no chromium on PATH (set CHROMIUM)');
}
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: findChromium(), args });
const context = await browser.newContext();
let failed = 0;
function check(cond, what) {
  if (cond) console.log('ok   ' + what);
  else { console.log('FAIL ' + what); failed++; }
}
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
async function login(page) {
  const dialog = page.locator('[data-kind=dialog]:not([hidden])');
  await dialog.waitFor();
  const inputs = dialog.locator('input');
  await inputs.nth(0).fill(user);
  await inputs.nth(1).fill(password);
  await inputs.nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();
}
try {
  const page = await context.newPage();
  const base = `https://127.0.0.1:${port}/admin`;
  await page.goto(base);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  check(await page.title() === 'Vexlor Admin Web Console', 'title');
  await login(page);
  check(true, 'log-in with Enter');
  const host = new URL(page.url()).pathname.replace(/^\/admin/, '');
  check(host.length > 1, 'the host node is selected: ' + host);

  // The start page's link selects the node.
  await page.locator('.linkitem', { hasText: 'Statistics' }).click();
  await page.waitForURL(base + host + '/Statistics');
  check(true, 'a link of the start page');
  await page.goBack();
  await page.locator('.linkitem').first().waitFor();
  check(page.url() === base + host, 'back shows the host again');
  await page.goForward();
  await page.waitForFunction(() => !document.querySelector('.linkitem'));
  check(page.url() === base + host + '/Statistics', 'forward');

  // Languages.
  await text(page, 'fr').click();
  await text(page, 'Statistiques').waitFor();
  check(await text(page, 'fr').getAttribute('class').then((c) => (c || '').includes('langcurrent')), 'fr is current');
  await text(page, 'en').click();
  await text(page, 'Statistics').waitFor();

  // The question before an edited page goes.
  await text(page, 'Notifications').first().click();
  const field = page.locator('.testpage input[type=text]');
  await field.waitFor();
  await field.fill('edited in browser');
  await field.press('Tab');
  await text(page, 'Incidents').first().click();
  const question = page.locator('[data-kind=dialog]:not([hidden])');
  await question.waitFor();
  check((await question.textContent()).includes('Changes will not be saved'), 'the question');
  await question.getByRole('button', { name: 'Cancel' }).click();
  await question.waitFor({ state: 'detached' }).catch(() => {});
  check(await field.isVisible(), 'Cancel keeps the page');
  // A file chosen over the upload button arrives at once.
  fs.writeFileSync(path.join(work, 'list.txt'), 'from the browser');
  await page.locator('.testpage input[type=file]').setInputFiles(path.join(work, 'list.txt'));
  await text(page, 'uploaded list.txt from the browser').waitFor();
  check(true, 'an upload through the button');
  await page.screenshot({ path: path.join(work, 'admin.png'), fullPage: true });
  check(fs.statSync(path.join(work, 'admin.png')).size > 1000, 'a screenshot');

  // Logout: a new session with a new log-in.
  await text(page, `Logout \\(${user}\\)`).click();
  const ask = page.locator('[data-kind=messagebox]:not([hidden])');
  await ask.waitFor();
  await ask.getByRole('button', { name: 'Ok' }).click();
  await page.waitForURL(/\/admin$/);
  await page.locator('[data-kind=dialog]:not([hidden]) input').first().waitFor();
  check(true, 'logout leads to a new log-in');
} catch (e) {
  console.log('FAIL ' + e.message);
  failed++;
} finally {
  await browser.close();
}
console.log(`${failed === 0 ? 'passed' : 'failed'}: ${failed} failures`);
process.exit(failed ? 1 : 0);
