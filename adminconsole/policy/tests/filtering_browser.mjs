// The filtering page and the exclusions page's background-scanning panel in Debian's
// chromium, driven by Playwright (the UI layer's test tools): a filter of two rules built in
// the dialogs (Enter accepts), edited and saved; a right-click on the filters table is
// cancelled; the schedule's lines selected all together leave the page unedited; a screenshot.
//   node filtering_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD LINE...
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';
import { addFilterRule } from './filter_rule.mjs';

const [port, crt, work, user, password, ...lines] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt });
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (scope, t) => scope.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const dialogs = (page) => page.locator('[data-kind=dialog]:not([hidden])');
try {
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/admin`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = dialogs(page);
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();

  await text(page, 'Filtering').click();
  await page.getByText('Enable filtering').waitFor();
  const enable = page.locator('[data-kind=checkbox]', { hasText: 'Enable filtering' }).locator('input');
  if (!(await enable.isChecked())) await enable.check();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-kind=button]')]
    .some((b) => b.textContent === 'Add' && !b.closest('[disabled]') && !b.disabled));

  // Two rules: "%FileName%" Matches *.exe, "%FileSize%" > 10; Enter in the name accepts.
  await button(page, 'Add').first().click();
  await page.waitForFunction(() => document.querySelectorAll('[data-kind=dialog]:not([hidden])').length === 1);
  const filter = dialogs(page).last();
  await filter.locator('input[type=text], input:not([type])').first().fill('Exe files');
  const addRule = (macro, comparison, value) => addFilterRule(page, filter, macro, comparison, value);
  await addRule(5, 4, '*.exe');
  await addRule(6, 2, '10');
  await page.waitForFunction(() => document.querySelector('[data-kind=dialog]:not([hidden]) select[multiple]')
    ?.options.length === 2);
  await filter.locator('input[type=text], input:not([type])').first().press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('[data-kind=dialog]:not([hidden])').length === 0);
  const table = page.locator('.viewholder [data-kind=itemview]:visible').first();
  await table.getByText('Exe files').waitFor();
  check(true, 'Enter accepted the filter dialog');

  // Edit: the row's dialog comes back with both rules; a new name, Ok.
  await table.getByText('Exe files').click();
  await button(page, 'Edit').click();
  await page.waitForFunction(() => document.querySelector('[data-kind=dialog]:not([hidden]) select[multiple]')
    ?.options.length === 2);
  const edit = dialogs(page).last();
  await edit.locator('input[type=text], input:not([type])').first().fill('Big exe files');
  await button(edit, 'Ok').click();
  await table.getByText('Big exe files').waitFor();
  check(true, 'the edited filter shows its new name');

  // A right-click on the table opens no browser menu.
  const prevented = await table.getByText('Big exe files').evaluate((cell) => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
    cell.dispatchEvent(e);
    return e.defaultPrevented;
  });
  check(prevented, 'the right-click on the filters table is cancelled');
  await button(page, 'Save').click();
  console.log('filters saved');
  await page.waitForFunction(() => ![...document.querySelectorAll('[data-kind=button]')]
    .some((b) => b.textContent === 'Save' && !b.disabled && !b.closest('[disabled]')), null, { timeout: 15000 })
    .catch(() => {});

  // The exclusions page with its schedule: every line, all selectable together.
  await text(page, 'Additional settings').click();
  await page.getByText('Background scanning').waitFor();
  const schedule = page.locator('select[multiple]').last();
  const shown = await schedule.locator('option').allTextContents();
  check(JSON.stringify(shown) === JSON.stringify(lines), 'the schedule lists ' + JSON.stringify(shown));
  await schedule.selectOption(shown);
  const selected = await schedule.evaluate((s) => [...s.selectedOptions].length);
  check(selected === lines.length, 'all lines selected together: ' + selected);
  const shot = path.join(work, 'filtering.png');
  await page.screenshot({ path: shot, fullPage: true });
  check(fs.statSync(shot).size > 1000, 'a screenshot ' + shot);
  // Selecting changed nothing: leaving asks no question.
  await text(page, 'Notifications').click();
  await page.getByText('Notification type').waitFor();
  check(await page.locator('[data-kind=dialog]:not([hidden])', { hasText: 'Changes will not be saved' }).count() === 0,
        'leaving the exclusions page asks nothing');
} catch (e) {
  check(false, (e && e.stack || e));
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
