// The administration console in Debian's chromium, driven by Playwright (the UI layer's
// test tools): log-in with Enter, a start-page link, back and forward, a language link,
// the question before an edited page goes (after a click in the tree or Back), an upload by a click on its button, logout to a
// new log-in, a screenshot.
//   node admin_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt });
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

  // The browser's Back asks before an edited page goes, as a click in the tree does, also
  // while the field being typed in still has the focus.
  await text(page, 'Notifications').first().click();
  {
    const typed = page.locator('.testpage input[type=text]');
    await typed.waitFor();
    await typed.fill('typed, then back');
    await page.goBack();
    const asked = page.locator('[data-kind=dialog]:not([hidden])');
    await asked.waitFor();
    check((await asked.textContent()).includes('Changes will not be saved'), 'back asks before an edited page goes');
    await asked.getByRole('button', { name: 'Cancel' }).click();
    await asked.waitFor({ state: 'detached' }).catch(() => {});
    check(await typed.isVisible() && (await typed.inputValue()) === 'typed, then back',
      'Cancel keeps the page and what was typed');
    await page.waitForURL(base + host + '/Notifications');
    check(true, 'the browser shows the kept page\'s path again');
  }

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
  // A click where the user sees the upload button opens the file chooser (the invisible
  // file control lies over the button), and the chosen file arrives at once.
  fs.writeFileSync(path.join(work, 'list.txt'), 'from the browser');
  const importButton = page.locator('.testpage [data-kind=button]:visible', { hasText: /^Import$/ });
  const box = await importButton.boundingBox();
  const onTop = await page.evaluate(([x, y]) => {
    const e = document.elementFromPoint(x, y);
    return e ? e.tagName + ':' + e.type : '';
  }, [box.x + box.width / 2, box.y + box.height / 2]);
  check(onTop === 'INPUT:file', 'the file control lies over the button: ' + onTop);
  const [chooser] = await Promise.all([
    page.waitForEvent('filechooser', { timeout: 60000 }),
    page.mouse.click(box.x + box.width / 2, box.y + box.height / 2),
  ]);
  await chooser.setFiles(path.join(work, 'list.txt'));
  await text(page, 'uploaded list.txt from the browser').waitFor();
  check(true, 'an upload through a click on the button');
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
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
