// The store explorer in Debian's chromium, driven by Playwright (the UI layer's test tools):
// log-in, expanding a group, a right-click menu, a group made with Enter, a value cell
// edited, a Time variable made through the date picker, a live trace row, the stored traces
// opening in a new window, a reload that says the session ended (and a log-in after it), a
// screenshot.
//   node explorer_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD HOST LIVE_TEXT
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, host, live] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt });
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + escape(t) + '$') });
// A label of the tree (outside the traces table, whose Host column repeats host names).
const label = (page, t) => page.locator('.groupsview .wc-label', { hasText: new RegExp('^' + escape(t) + '$') });
// The tree row of a label, for its "+"/"-".
const toggle = (page, t) =>
  page.locator('.groupsview .wc-row', { has: page.locator('.wc-label', { hasText: new RegExp('^' + escape(t) + '$') }) })
      .locator('.wc-toggle');
const dialog = (page, title) => page.locator('[data-kind=dialog]:not([hidden])', { hasText: title });
const menuItem = (page, t) => page.locator('.Wt-menu:not([hidden]) li', { hasText: new RegExp('^\\W*' + escape(t) + '$') });
const table = (page) => page.locator('.Wt-iv.variablesview');
const cellText = (t) => ({ hasText: new RegExp('^' + escape(t) + '$') });
const cell = (page, t) => table(page).locator('.Wt-iv-cell', cellText(t));
// The cells of the row whose name is t.
const rowCells = (page, t) =>
  table(page).locator('.Wt-iv-row', { has: page.locator('.Wt-iv-cell', cellText(t)) }).locator('.Wt-iv-cell');
let page;
try {
  page = await context.newPage();
  page.on('websocket', (ws) => ws.on('framesent', (f) => { if (process.env.VXL_TRACE_WS) console.log('> ' + f.payload); }));
  await page.goto(`https://127.0.0.1:${port}/root`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = dialog(page, 'Login to KVD...');
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await label(page, host).waitFor();
  check(true, 'log-in with Enter');

  // Expanding a group reads its branch.
  await toggle(page, 'Explorer').click();
  await label(page, 'A').waitFor();
  check(true, 'a group expands');

  // A right-click menu on the host; a group made with Enter.
  await label(page, host).click({ button: 'right' });
  await menuItem(page, 'Create group').click();
  const ask = dialog(page, 'Enter new group name...');
  await ask.locator('input').fill('FromBrowser');
  await ask.locator('input').press('Enter');
  await label(page, 'FromBrowser').waitFor();
  check(true, 'a right-click menu and a group made with Enter');

  // A value cell edited in place (the host's branch was read again: open it anew).
  if (!(await label(page, 'A').isVisible())) await toggle(page, 'Explorer').click();
  await toggle(page, 'A').click();
  await label(page, 'B').click();
  await cell(page, '7').click();
  const editor = table(page).locator('.Wt-editor input');
  await editor.waitFor();
  check(await editor.inputValue() === '7', 'a click opens the value\'s editor with its text');
  await editor.fill('8');
  await editor.press('Enter');
  await cell(page, '8').waitFor();
  check(await table(page).locator('.Wt-editor').count() === 0, 'Enter stores the value and closes the editor');

  // The attributes box: Shared chosen and stored with Enter.
  const attributes = rowCells(page, 'Count').nth(3);
  await attributes.click();
  const box = table(page).locator('.Wt-editor select');
  await box.waitFor();
  await box.selectOption('Shared');
  await box.press('Enter');
  await cell(page, 'Shared').waitFor();
  check(true, 'the attributes box stores Shared with Enter');

  // A Time variable through the row menu and the date picker.
  await cell(page, 'Count').click({ button: 'right' });
  await menuItem(page, 'Create variable').click();
  const create = dialog(page, 'Add new variable...');
  await create.waitFor();
  await create.locator('input').first().fill('BrowserTime');
  await create.locator('select').nth(1).selectOption('Time');
  const picker = create.locator('.Wt-datepicker');
  await picker.getByRole('button', { name: '...' }).click();
  await picker.locator('.Wt-cal-day', { hasText: /^15$/ }).click();
  // The chosen day comes back from the server as the field's text.
  let date = '';
  for (let i = 0; i < 50 && !/^15\./.test(date); ++i) {
    date = await picker.locator('input').inputValue();
    if (!/^15\./.test(date)) await page.waitForTimeout(100);
  }
  check(/^15\.\d\d\.\d{4}$/.test(date), 'a day of the calendar becomes the date: ' + date);
  await create.locator('input[type=number]').first().fill('5');
  await create.getByRole('button', { name: 'Append' }).click();
  await cell(page, 'BrowserTime').waitFor();
  const shown = await rowCells(page, 'BrowserTime').nth(2).textContent();
  check(/ 15 05:00:00 /.test(shown), 'the Time variable shows the entered day and hour: ' + JSON.stringify(shown));

  // Live traces: a record written meanwhile appears.
  await label(page, host).click({ button: 'right' });
  await menuItem(page, 'View traces').click();
  await page.locator('.wc-traces [data-kind=text]', { hasText: live }).first().waitFor({ timeout: 30000 });
  check(true, 'a live trace row appears');
  {
    // Its cells lie side by side: none runs over the next one.
    const row = page.locator('.wc-traces-row', { hasText: live }).first();
    const over = await row.evaluate((r) => {
      const cells = [...r.children].map((c) => c.getBoundingClientRect());
      const bad = [];
      for (let i = 0; i + 1 < cells.length; ++i) {
        const el = r.children[i];
        if (cells[i].right > cells[i + 1].left + 1 || el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflow !== 'hidden')
          bad.push(i);
      }
      return bad;
    });
    check(over.length === 0, 'the live trace row\'s columns do not overlap' + (over.length ? ': ' + over.join(',') : ''));
  }

  // Load traces: the page of stored records opens in a new window.
  const cdp = await browser.newBrowserCDPSession();
  const created = new Promise((resolve) => cdp.on('Target.targetCreated', (e) => {
    if (e.targetInfo.type === 'page' && e.targetInfo.url.includes('/_wt/res/')) resolve(e.targetInfo.url);
  }));
  await cdp.send('Target.setDiscoverTargets', { discover: true });
  const opened = context.waitForEvent('page');
  await label(page, host).click({ button: 'right' });
  await menuItem(page, 'Load traces').click();
  const filter = dialog(page, 'Load trace filter');
  await filter.waitFor();
  await filter.locator('input').first().press('Enter');
  const popup = await opened;
  const target = await Promise.race([created, popup.waitForLoadState().then(() => popup.url())]);
  check(target.includes('/_wt/res/'), 'Load traces opens a new window: ' + target);
  await popup.waitForLoadState();
  check((await popup.content()).includes(live), 'the new window holds the stored records');
  await popup.close();

  // A reload ends the session: the log-in that follows says so; one after it opens the tree.
  const reloadWord = 'Your session ended when the page was reloaded. Please log in again.';
  await page.reload();
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const again = dialog(page, 'Login to KVD...');
  await again.waitFor();
  check(await again.getByText(reloadWord).count() === 1, 'a reload says: ' + reloadWord);
  await again.locator('input').nth(0).fill(user);
  await again.locator('input').nth(1).fill(password);
  await again.locator('input').nth(1).press('Enter');
  await label(page, host).waitFor();
  check(true, 'and the log-in after it opens the tree');
  {
    // A tab that never logged in: its reload says nothing of an ended session.
    const tab = await context.newPage();
    await tab.goto(`https://127.0.0.1:${port}/root`);
    await tab.waitForFunction(() => window.Wt && window.Wt.state === 'live');
    await dialog(tab, 'Login to KVD...').waitFor();
    await tab.reload();
    await tab.waitForFunction(() => window.Wt && window.Wt.state === 'live');
    await dialog(tab, 'Login to KVD...').waitFor();
    check(await dialog(tab, 'Login to KVD...').getByText(reloadWord).count() === 0,
          'the reload of a page that never logged in says nothing of an ended session');
    await tab.close();
  }

  await page.screenshot({ path: path.join(work, 'explorer.png'), fullPage: true });
  check(fs.statSync(path.join(work, 'explorer.png')).size > 1000, 'a screenshot');
} catch (e) {
  check(false, e.message.split('\n')[0]);
  if (page) {
    // The variables table as it stood, for the log.
    const html = await table(page).evaluate((e) => e.outerHTML).catch(() => '');
    console.log('table: ' + html.slice(0, 4000));
  }
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
