// The profiles and groups pages in Debian's chromium, driven by Playwright (the UI layer's
// test tools): a profile created from the right-click menu with Enter and moved down and up
// (the tree following each move, also in a second administrator's session), a group
// created, an IP range added, leaving with unsaved edits (Cancel keeps the page), Save, a
// screenshot.
//   node groups_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt });
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const openDialog = (page) => page.locator('[data-kind=dialog]:not([hidden])');
async function gone(locator) {
  await locator.waitFor({ state: 'hidden' }).catch(() => {});
}
// The profiles in the tree's order (the names given, as the tree shows them top to bottom).
async function treeOrder(page, names) {
  return page.locator('.treeview [data-kind=text]:visible').evaluateAll((els, wanted) => els
      .map((e) => ({ t: e.textContent.trim(), y: e.getBoundingClientRect().top }))
      .filter((e) => wanted.includes(e.t)).sort((a, b) => a.y - b.y).map((e) => e.t), names);
}
async function treeFollows(page, first, second) {
  for (let i = 0; i < 50; ++i) {
    const order = await treeOrder(page, [first, second]);
    if (order.length === 2 && order[0] === first && order[1] === second) return order;
    await page.waitForTimeout(100);
  }
  return treeOrder(page, [first, second]);
}
async function rowNames(page) {
  return page.locator('.viewholder .Wt-iv-row').evaluateAll((rows) => rows.map((r) => {
    const c = r.querySelector('.Wt-iv-cell');
    return c ? c.textContent.trim() : '';
  }));
}
try {
  const page = await context.newPage();
  const base = `https://127.0.0.1:${port}/admin`;
  await page.goto(base);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = openDialog(page);
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();

  // A profile from the folder's right-click menu, named with Enter.
  await text(page, 'Profiles').first().click({ button: 'right' });
  const item = page.locator('[data-kind=menuitem]:visible', { hasText: 'Create profile' });
  await item.waitFor();
  await item.click();
  const ask = openDialog(page);
  await ask.waitFor();
  await ask.locator('input').fill('Browser profile');
  await ask.locator('input').press('Enter');
  await text(page, 'Browser profile').first().waitFor();
  check(true, 'a profile from the right-click menu');

  // A second administrator's session on the same console, its tree's Profiles folder open:
  // it follows the moves made with the arrows in the first one, without a step of its own.
  const second = await browser.newContext();
  const other = await second.newPage();
  await other.goto(base);
  await other.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login2 = openDialog(other);
  await login2.waitFor();
  await login2.locator('input').nth(0).fill(user);
  await login2.locator('input').nth(1).fill(password);
  await login2.locator('input').nth(1).press('Enter');
  await text(other, `Logout \\(${user}\\)`).waitFor();
  await text(other, 'Profiles').first().click();
  await text(other, 'Browser profile').first().waitFor();

  // The profiles page: the new profile on top; down and up move it.
  await text(page, 'Profiles').first().click();
  await page.locator('.viewholder .Wt-iv-row').first().waitFor();
  let names = await rowNames(page);
  check(names[0] === 'Browser profile', 'the new profile heads the table: ' + names.join(','));
  await page.locator('.viewholder .Wt-iv-row', { hasText: 'Browser profile' }).click();
  await page.locator('img[src$="arrow_down.bmp"]').click();
  await page.waitForFunction(() => {
    const c = document.querySelectorAll('.viewholder .Wt-iv-row .Wt-iv-cell');
    return [...document.querySelectorAll('.viewholder .Wt-iv-row')].map((r) => r.querySelector('.Wt-iv-cell').textContent.trim())[1] === 'Browser profile';
  });
  names = await rowNames(page);
  check(names[1] === 'Browser profile', 'down moves it one row lower: ' + names.join(','));
  let order = await treeFollows(page, names[0], 'Browser profile');
  check(order[0] === names[0] && order[1] === 'Browser profile', 'the tree follows the move down: ' + order.join(','));
  let otherOrder = await treeFollows(other, names[0], 'Browser profile');
  check(otherOrder[0] === names[0] && otherOrder[1] === 'Browser profile',
        "the second session's tree follows the move down: " + otherOrder.join(','));
  check(await page.locator('.viewholder .Wt-iv-row', { hasText: 'Browser profile' }).count() === 1 &&
        (await rowNames(page))[1] === 'Browser profile', 'the page stays as it was');
  await page.locator('img[src$="arrow_up.bmp"]').click();
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.viewholder .Wt-iv-row')].map((r) => r.querySelector('.Wt-iv-cell').textContent.trim())[0] === 'Browser profile');
  check(true, 'up puts it back on top');
  order = await treeFollows(page, 'Browser profile', names[0]);
  check(order[0] === 'Browser profile' && order[1] === names[0], 'the tree follows the move up: ' + order.join(','));
  otherOrder = await treeFollows(other, 'Browser profile', names[0]);
  check(otherOrder[0] === 'Browser profile' && otherOrder[1] === names[0],
        "the second session's tree follows the move up: " + otherOrder.join(','));
  await second.close();

  // A group from the groups page's button.
  await text(page, 'Groups').first().click();
  await page.getByRole('button', { name: 'Create group' }).click();
  const name = openDialog(page);
  await name.waitFor();
  await name.locator('input').fill('Browser group');
  await name.getByRole('button', { name: 'Ok' }).click();
  await text(page, 'Browser group').first().waitFor();
  check(true, 'a group from the page');

  // The group: an IP list group with one range.
  await text(page, 'Browser group').first().click();
  const selects = page.locator('select:visible');
  await selects.first().waitFor();
  await selects.nth(0).selectOption({ label: 'IP list group' });
  await page.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.textContent === 'IP range'));
  await selects.nth(1).selectOption({ label: 'IP range' });
  await page.getByRole('button', { name: 'Add' }).click();
  const range = openDialog(page);
  await range.waitFor();
  await range.locator('input').nth(0).fill('10.1.0.9');
  await range.locator('input').nth(1).fill('10.0.0.1');
  await range.locator('input').nth(1).press('Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.textContent === '10.0.0.1-10.1.0.9'));
  check(true, 'an IP range, the lower address first');

  // Leaving with unsaved edits asks; Cancel keeps the page.
  await text(page, 'Statistics').first().click();
  const question = openDialog(page);
  await question.waitFor();
  check((await question.textContent()).includes('Changes will not be saved'), 'the question');
  await question.getByRole('button', { name: 'Cancel' }).click();
  await gone(question);
  check(await page.getByRole('button', { name: 'Save' }).isVisible(), 'Cancel keeps the group page');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(work, 'groups.png'), fullPage: true });
  check(fs.statSync(path.join(work, 'groups.png')).size > 1000, 'a screenshot');
  // Saved: leaving asks nothing.
  await text(page, 'Statistics').first().click();
  await page.waitForURL(/\/Statistics$/);
  check(!(await openDialog(page).count()), 'after Save the page goes without a question');
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
