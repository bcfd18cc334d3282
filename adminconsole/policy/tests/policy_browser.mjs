// The policy pages in Debian's chromium, driven by Playwright (the UI layer's test tools):
// an import through the file chooser and the export's download on the anti-spam page, a
// macro inserted at the caret, over a selection and in the middle of a template, the site
// list dialog of the URL categories page, a screenshot.
//   node policy_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { acceptDownloads: true } });
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (page, t) => page.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
try {
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/admin`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = page.locator('[data-kind=dialog]:not([hidden])');
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();

  // Anti-spam: a list file through the file chooser, then the export.
  await text(page, 'Antispam').click();
  await page.getByText('Enable antispam').waitFor();
  // A click where the Import button is seen opens the file chooser (once the page has
  // settled, the file control lies over the button). The button lies near the window's
  // bottom edge (below it when the lists are on): it is scrolled into sight first, as a
  // person would.
  const importButton = button(page, 'Import');
  await importButton.scrollIntoViewIfNeeded();
  const overButton = () => importButton.evaluate((b) => {
    const r = b.getBoundingClientRect();
    const e = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return !!e && e.tagName === 'INPUT' && e.type === 'file';
  });
  for (let i = 0; i < 50 && !(await overButton()); ++i) await page.waitForTimeout(100);
  check(await overButton(), 'the file control lies over the Import button');
  const importBox = await importButton.boundingBox();
  let chooser = null;
  for (let i = 0; i < 3 && !chooser; ++i) {
    const chosen = page.waitForEvent('filechooser', { timeout: 5000 }).catch(() => null);
    await page.mouse.click(importBox.x + importBox.width / 2, importBox.y + importBox.height / 2);
    chooser = await chosen;
  }
  check(!!chooser, 'a click on Import opens the file chooser');
  await chooser.setFiles({
    name: 'mine.txt', mimeType: 'text/plain', buffer: Buffer.from('-spammer@example.com\r\n+friend@example.com\n') });
  await text(page, 'File mine.txt uploaded').waitFor();
  const lists = page.locator('select[multiple]');
  check((await lists.nth(0).locator('option').allTextContents()).includes('spammer@example.com'), 'an import fills the black list');
  check((await lists.nth(1).locator('option').allTextContents()).includes('friend@example.com'), 'and the white list');
  const [download] = await Promise.all([page.waitForEvent('download'), button(page, 'Export').click()]);
  check(download.suggestedFilename() === 'bwl.txt', 'the export is named ' + download.suggestedFilename());
  const body = fs.readFileSync(await download.path(), 'latin1');
  check(body.includes('-spammer@example.com\r\n') && body.includes('+friend@example.com\r\n') && body.endsWith('\r\n'),
        'the export holds the lists, CR LF after every line');
  // The subject prefix and redirect address row: 240 px fields where there is room, inside
  // the page beside the tree at 1024 px.
  for (const [w, h, wide] of [[1440, 900, true], [1024, 768, false]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(300);
    const fields = await page.evaluate(() => {
      const page = document.querySelector('.viewholder').getBoundingClientRect();
      return [...document.querySelectorAll('.viewholder .shrinking-field')].map((f) => {
        const r = f.getBoundingClientRect();
        return { width: Math.round(r.width), inside: r.left >= page.left && r.right <= Math.min(page.right, window.innerWidth) };
      });
    });
    check(fields.length === 2 && fields.every((f) => f.inside && f.width >= 80 && (!wide || f.width >= 240)),
          `Antispam at ${w}x${h}: the prefix and address fields inside the page (${JSON.stringify(fields)})`);
  }
  await page.setViewportSize({ width: 1280, height: 720 });

  // Leaving the edited page asks first.
  await text(page, 'Notifications').click();
  const ask = page.locator('[data-kind=dialog]:not([hidden])', { hasText: 'Changes will not be saved' });
  await ask.waitFor();
  await ask.locator('[data-kind=button]', { hasText: /^Ok$/ }).click();
  await page.getByText('Notification type').waitFor();

  // A macro at the caret 0, over a selection and in the middle.
  const area = page.locator('textarea');
  await area.fill('ab');
  await area.evaluate((t) => { t.focus(); t.setSelectionRange(0, 0); });
  await button(page, 'Insert').click();
  await page.waitForFunction(() => document.querySelector('textarea').value === '%ApplicationName%ab');
  check(true, 'a macro inserted at the caret 0');
  await area.evaluate((t) => { t.focus(); t.setSelectionRange(17, 18); });
  await button(page, 'Insert').click();
  await page.waitForFunction(() => document.querySelector('textarea').value === '%ApplicationName%%ApplicationName%b');
  check(true, 'a macro inserted over a selection');
  await area.evaluate((t) => { t.focus(); t.setSelectionRange(1, 1); });
  await button(page, 'Insert').click();
  await page.waitForFunction(() => document.querySelector('textarea').value.startsWith('%%ApplicationName%A'));
  const typed = await area.inputValue();
  check(typed === '%%ApplicationName%ApplicationName%%ApplicationName%b', 'a macro inserted in the middle: ' + typed);
  // The typed text names only macros its type fills: Save writes it without a question.
  await button(page, 'Save').click();
  await page.locator('[data-kind=text]:visible', { hasText: /^Saved/ }).first().waitFor();
  check(await page.locator('[data-kind=messagebox]:not([hidden])').count() === 0, 'saved without a question');
  console.log('saved template: ' + JSON.stringify(typed));

  // The site list dialog adds, sorts and removes.
  await text(page, 'Office control').click();
  await page.getByText('Block the sites specified').click();
  await button(page, 'Black list').click();
  const dialog = page.locator('[data-kind=dialog]:not([hidden])');
  await dialog.waitFor();
  const entry = dialog.locator('input');
  for (const site of ['zeta.example', '  alpha.example ', 'mid.example']) {
    await entry.fill(site);
    await dialog.locator('[data-kind=button]', { hasText: /^Add$/ }).click();
  }
  const options = dialog.locator('select option');
  await page.waitForFunction(() => document.querySelectorAll('[data-kind=dialog]:not([hidden]) select option').length >= 3);
  const sites = await options.allTextContents();
  check(JSON.stringify(sites.slice(-3)) === JSON.stringify(['alpha.example', 'mid.example', 'zeta.example']) ||
        sites.join() === 'alpha.example,mid.example,zeta.example', 'the dialog sorts: ' + sites.join());
  await dialog.locator('select').selectOption(['mid.example']);
  await dialog.locator('[data-kind=button]', { hasText: /^Remove$/ }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-kind=dialog]:not([hidden]) select option')]
                                       .some((o) => o.textContent === 'mid.example'));
  check(true, 'the dialog removes the selected entry');
  const shot = path.join(work, 'policy.png');
  await page.screenshot({ path: shot, fullPage: true });
  check(fs.statSync(shot).size > 1000, 'a screenshot ' + shot);
  await dialog.locator('[data-kind=button]', { hasText: /^Cancel$/ }).click();
} catch (e) {
  check(false, (e && e.stack || e));
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
