// The store explorer as webconsole serves it, in Debian's chromium driven by Playwright (the
// UI layer's test tools): a wrong password gives its messages and the log-in again, the
// traces table in its own pane below the variables, the tree indented by depth, and the
// "Debug traces" mark as the stored log levels say.
//   node console_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD HOST
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, host] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt });
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const exact = (t) => ({ hasText: new RegExp('^' + escape(t) + '$') });
const label = (page, t) => page.locator('.groupsview .wc-label', exact(t));
const toggle = (page, t) =>
  page.locator('.groupsview .wc-row', { has: page.locator('.wc-label', exact(t)) }).locator('.wc-toggle');
const loginDialog = (page) => page.locator('[data-kind=dialog]:not([hidden])', { hasText: 'Login to KVD...' });
const boxes = (page) => page.locator('[data-kind=messagebox]:not([hidden])');
const menuItem = (page, t) => page.locator('.Wt-menu:not([hidden]) li', { hasText: new RegExp('^\\W*' + escape(t) + '$') });
async function logIn(page, pw) {
  const d = loginDialog(page);
  await d.waitFor();
  await d.locator('input').nth(0).fill(user);
  await d.locator('input').nth(1).fill(pw);
  await d.locator('input').nth(1).press('Enter');
}
async function debugMark(page) {
  await label(page, host).click({ button: 'right' });
  const item = menuItem(page, 'Debug traces');
  await item.waitFor();
  return item;
}
let page;
try {
  page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/root`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');

  // A wrong password: the messages, then the log-in again, which takes the right one.
  await logIn(page, password + '-wrong');
  await boxes(page).filter({ hasText: `User ${user} on host ${host} access denied!` }).waitFor();
  const texts = await boxes(page).allTextContents();
  check(texts.some((t) => t.includes(`User ${user} on host ${host} access denied!`)), 'the access-denied message: ' + texts);
  check(texts.some((t) => t.includes(`Unable to connect to ${host} host!`)), 'the connect message: ' + texts);
  while (await boxes(page).count()) {
    await boxes(page).last().locator('[data-kind=button]', exact('Ok')).click();
    await page.waitForTimeout(100);
  }
  await logIn(page, password);
  await label(page, host).waitFor();
  check(true, 'the log-in after a wrong password');

  // The traces table lies in its own pane, below the variables.
  await page.locator('.tracesview .wc-traces').waitFor({ state: 'attached' });
  check(await page.locator('.variablesview .wc-traces').count() === 0, 'no traces table in the variables pane');
  const vbox = await page.locator('div.variablesview').first().boundingBox();
  const tbox = await page.locator('div.tracesview').first().boundingBox();
  check(vbox && tbox && tbox.y >= vbox.y + vbox.height - 1 && tbox.height > 20,
        'the traces pane below the variables pane: ' + JSON.stringify([vbox, tbox]));

  // Each level of the tree stands further right.
  await toggle(page, 'KVD_1.0').click();
  await label(page, 'Settings').first().waitFor();
  const row = (t) => page.locator('.groupsview .wc-row', { has: page.locator('.wc-label', exact(t)) });
  const x = async (t) => (await row(t).first().boundingBox()).x;
  const xs = [await x(host), await x('KVD_1.0'), await x('Settings')];
  check(xs[0] < xs[1] && xs[1] < xs[2], 'the tree is indented by depth: ' + xs);

  // "Debug traces" as the stored levels say (all 2: off); choosing it sets debug (on).
  let item = await debugMark(page);
  check(await item.getAttribute('aria-checked') === 'false', 'Debug traces is off while the levels are 2');
  await item.click();
  await menuItem(page, 'Debug traces').waitFor({ state: 'detached' }).catch(() => {});
  item = await debugMark(page);
  check(await item.getAttribute('aria-checked') === 'true', 'Debug traces is on after it was chosen');
  await page.keyboard.press('Escape');
  await page.screenshot({ path: path.join(work, 'explorer.png'), fullPage: true });
} catch (e) {
  check(false, e.message);
  if (page) await page.screenshot({ path: path.join(work, 'failed.png'), fullPage: true }).catch(() => {});
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
