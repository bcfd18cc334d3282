// Settings changed the way an administrator changes them, in Debian's chromium against the
// installed system: each step opens a page of the Default profile, changes its controls,
// saves and waits for "Saved"; a "profile" step makes a profile with the Profiles folder's
// menu. The test then sends traffic on the roads and checks what they do.
//   node settings_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD STEPS_JSON
// STEPS_JSON: [{"page": "Scanning", "selects": {"0": "Delete"}, "boxes": {"Riskware": true}},
//              {"profile": "Mail"}]  (a select by its place on the page, a box by its label)
// On the Notifications page a step picks a type, types its text and inserts a macro at its
// end with the page's Insert, and says which macros Save's warning names ("warns"; [] for no
// warning): {"page": "Notifications", "type": "Infected", "enable": true, "text": "...",
// "insert": "Viruses", "warns": ["%SpamScore%"]}. On the Filtering page a step switches
// filtering on and adds a filter in the filter and rule dialogs, each rule [macro, comparison,
// value] by their places in the rule dialog's lists: {"page": "Filtering", "filter": {"name":
// "No exe", "any": false, "rules": [[5, 4, "*.exe"]]}, "selects": {"1": "Delete"}}.
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';
import { addFilterRule } from '../policy/tests/filter_rule.mjs';

const [port, crt, work, user, password, stepsJson] = process.argv.slice(2);
const steps = JSON.parse(stepsJson);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { viewport: { width: 1440, height: 900 } } });
const origin = `https://127.0.0.1:${port}`;
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const inTree = (page, t) => page.locator('.treeview [data-kind=text]', { hasText: new RegExp('^' + t + '$') });
const dialog = (page) => page.locator('[data-kind=dialog]:not([hidden])').first();
const markers = { Scanning: 'For infected objects', Antispam: 'Enable antispam', Notifications: 'Notification type',
  Filtering: 'Enable filtering' };
const button = (scope, t) => scope.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const dialogs = (page) => page.locator('[data-kind=dialog]:not([hidden])');
const questions = (page) => page.locator('[data-kind=messagebox]:not([hidden])');
const openDialogs = (page, n) => page.waitForFunction(
  (k) => document.querySelectorAll('[data-kind=dialog]:not([hidden])').length === k, n);

// The type's text typed in, then the macro put at its end with Insert.
async function notificationText(page, step) {
  const lists = page.locator('.viewholder select:visible');
  await lists.nth(0).selectOption({ label: step.type });
  await page.locator('.viewholder', { hasText: step.type }).first().waitFor();
  await page.waitForTimeout(300);
  const box = page.locator('.viewholder [data-kind=checkbox]:visible', { hasText: /^Enable$/ }).first().locator('input');
  if (step.enable !== undefined) await box.setChecked(step.enable);
  const area = page.locator('.viewholder textarea:visible').first();
  await area.fill(step.text);
  if (step.insert) {
    await area.evaluate((t) => { t.focus(); t.selectionStart = t.selectionEnd = t.value.length; });
    await lists.nth(1).selectOption({ label: step.insert });
    await button(page, 'Insert').first().click();
    const inserted = await page.waitForFunction(([t]) => document.querySelector('.viewholder textarea').value === t,
      [step.text + '%' + step.insert.replace(/ /g, '') + '%'], { timeout: 10000 }).then(() => true, () => false);
    check(inserted, `Notifications: Insert put %${step.insert}% at the end of the text`);
  }
}

// A filter of the rules, made in the filter dialog and its rule dialogs.
async function addFilter(page, f) {
  const enable = page.locator('[data-kind=checkbox]', { hasText: 'Enable filtering' }).locator('input');
  if (!(await enable.isChecked())) await enable.check();
  await page.waitForFunction(() => [...document.querySelectorAll('[data-kind=button]')]
    .some((b) => b.textContent === 'Add' && !b.closest('[disabled]') && !b.disabled));
  await button(page, 'Add').first().click();
  await openDialogs(page, 1);
  const filter = dialogs(page).last();
  await filter.locator('input[type=text], input:not([type])').first().fill(f.name);
  if (f.any) await filter.locator('[data-kind=checkbox]', { hasText: /^To any of conditions$/ }).first()
    .locator('input').check();
  for (const [macro, comparison, value] of f.rules) await addFilterRule(page, filter, macro, comparison, value);
  await page.waitForFunction((n) => document.querySelector('[data-kind=dialog]:not([hidden]) select[multiple]')
    ?.options.length === n, f.rules.length);
  await button(filter, 'Ok').click();
  await openDialogs(page, 0);
  const shown = await page.locator('.viewholder [data-kind=itemview]:visible').first().getByText(f.name)
    .waitFor({ timeout: 10000 }).then(() => true, () => false);
  check(shown, `Filtering: the filter ${f.name} is in the table`);
}

try {
  const page = await context.newPage();
  await page.goto(origin + '/admin');
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = dialog(page);
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();
  for (const step of steps) {
    if (step.profile) {
      await inTree(page, 'Profiles').first().click({ button: 'right' });
      const entry = page.locator('[data-kind=menuitem]:visible', { hasText: /^Create profile$/ });
      await entry.waitFor();
      await entry.click();
      const ask = dialog(page);
      await ask.waitFor();
      await ask.locator('input').fill(step.profile);
      await ask.locator('input').press('Enter');
      await ask.waitFor({ state: 'detached' }).catch(() => {});
      const shown = await inTree(page, step.profile).first().waitFor({ timeout: 15000 }).then(() => true, () => false);
      check(shown, `the profile ${step.profile} is made and shows in the tree`);
      continue;
    }
    await text(page, step.page).first().click();
    await page.getByText(markers[step.page], { exact: true }).first().waitFor();
    await page.waitForTimeout(300);
    if (step.page === 'Notifications') await notificationText(page, step);
    if (step.filter) await addFilter(page, step.filter);
    const lists = page.locator('.viewholder select:visible');
    for (const [at, label] of Object.entries(step.selects || {})) await lists.nth(Number(at)).selectOption({ label });
    for (const [label, on] of Object.entries(step.boxes || {})) {
      const box = page.locator('.viewholder [data-kind=checkbox]:visible', { hasText: new RegExp('^' + label + '$') })
        .first().locator('input');
      await box.setChecked(on);
    }
    await page.waitForTimeout(300);
    await page.locator('[data-kind=button]:visible', { hasText: /^Save$/ }).first().click();
    if (step.warns) {
      // Save names what the texts hold that their notifications do not fill, and only that.
      const warning = questions(page).filter({ hasText: 'do not fill' });
      if (step.warns.length) {
        await warning.first().waitFor({ timeout: 15000 });
        // One line for each type with something unfilled: "TYPE: %NAME% ...".
        const all = await warning.first().innerText();
        const line = all.split('\n').find((l) => l.startsWith(step.type + ':')) || '';
        const said = [...new Set(line.match(/%[A-Za-z]+%/g) || [])].sort();
        check(JSON.stringify(said) === JSON.stringify([...step.warns].sort()),
              `Notifications: Save's warning names ${JSON.stringify(step.warns)} for ${step.type}, not ` +
              `${JSON.stringify(said)} (${all})`);
        await button(warning.first(), 'Ok').click();
      }
    }
    const saved = page.locator('[data-kind=text]:visible', { hasText: /^Saved/ });
    const ok = await saved.first().waitFor({ timeout: 15000 }).then(() => true, () => false);
    await page.screenshot({ path: path.join(work, `${step.page.toLowerCase()}.png`) }).catch(() => {});
    check(ok, `${step.page}: the changed page says Saved`);
    if (step.warns && !step.warns.length)
      check(await questions(page).filter({ hasText: 'do not fill' }).count() === 0, 'Notifications: Save warned of nothing');
  }
} catch (e) {
  check(false, 'the steps ran: ' + e.message);
}
await browser.close();
console.log(`passed: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
