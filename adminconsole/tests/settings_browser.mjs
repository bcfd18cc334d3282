// Settings changed the way an administrator changes them, in Debian's chromium against the
// installed system: each step opens a page of the Default profile, changes its controls,
// saves and waits for "Saved"; a "profile" step makes a profile with the Profiles folder's
// menu. The test then sends traffic on the roads and checks what they do.
//   node settings_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD STEPS_JSON
// STEPS_JSON: [{"page": "Scanning", "selects": {"0": "Delete"}, "boxes": {"Riskware": true}},
//              {"profile": "Mail"}]  (a select by its place on the page, a box by its label)
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, stepsJson] = process.argv.slice(2);
const steps = JSON.parse(stepsJson);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { viewport: { width: 1440, height: 900 } } });
const origin = `https://127.0.0.1:${port}`;
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const inTree = (page, t) => page.locator('.treeview [data-kind=text]', { hasText: new RegExp('^' + t + '$') });
const dialog = (page) => page.locator('[data-kind=dialog]:not([hidden])').first();
const markers = { Scanning: 'For infected objects', Antispam: 'Enable antispam' };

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
    const lists = page.locator('.viewholder select:visible');
    for (const [at, label] of Object.entries(step.selects || {})) await lists.nth(Number(at)).selectOption({ label });
    for (const [label, on] of Object.entries(step.boxes || {})) {
      const box = page.locator('.viewholder [data-kind=checkbox]:visible', { hasText: new RegExp('^' + label + '$') })
        .first().locator('input');
      await box.setChecked(on);
    }
    await page.waitForTimeout(300);
    await page.locator('[data-kind=button]:visible', { hasText: /^Save$/ }).first().click();
    const saved = page.locator('[data-kind=text]:visible', { hasText: /^Saved/ });
    const ok = await saved.first().waitFor({ timeout: 15000 }).then(() => true, () => false);
    await page.screenshot({ path: path.join(work, `${step.page.toLowerCase()}.png`) }).catch(() => {});
    check(ok, `${step.page}: the changed page says Saved`);
  }
} catch (e) {
  check(false, 'the steps ran: ' + e.message);
}
await browser.close();
console.log(`passed: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
