// The incidents and quarantine pages in Debian's chromium (Playwright) on what a real scan
// left: the scan counted in every period of the Statistics page, the incident pushed into the
// open page and read again by Refresh, both exports
// downloaded, the quarantined object restored twice as a download and deleted, a
// screenshot of each page.
//   node scan_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD NAME STORED_NAME SCANNED_FILE EARLIER
// The scan is asked of the test: the script writes WORKDIR/incidents-open once the page
// shows the EARLIER incidents of that name (the suite's scans before this one) and waits for
// WORKDIR/scanned.
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, name, stored, scanned, earlierArg] = process.argv.slice(2);
const earlier = Number(earlierArg || 0);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { acceptDownloads: true } });
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (page, t) => page.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const menuItem = (page, t) => page.locator('[data-kind=menuitem]:visible', { hasText: t });
const openDialog = (page) => page.locator('[data-kind=dialog]:not([hidden])');
const cellsOf = async (row) => (await row.locator('.Wt-iv-cell').allTextContents()).map((c) => c.trim());
async function waitForFile(file, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50)))
    if (fs.existsSync(file)) return;
  throw new Error('no ' + path.basename(file));
}
const rowOf = (page, t) => page.locator('.Wt-iv-row').filter({
  has: page.locator('.Wt-iv-cell', { hasText: new RegExp('^\\s*' + t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\s*$') }),
});
// The page's messages so far (the renderer counts them).
const messages = (page) => page.evaluate(() => window.Wt.seq || 0);
// Clicks Refresh until a read shows what `shown` waits for, within a minute (a read may come
// before what it is to show has reached the store). A click's read is looked at once the page
// answered the click (until then it still shows the read before, with the button reading
// "Refresh"; "Running" may never be seen when the read ends within the same answer) and the
// button reads "Refresh" again.
async function refreshUntil(page, shown, what) {
  for (const end = Date.now() + 60000; Date.now() < end;) {
    await button(page, 'Refresh').waitFor();
    const before = await messages(page);
    await button(page, 'Refresh').click();
    await page.waitForFunction((n) => (window.Wt.seq || 0) > n, before);
    await button(page, 'Refresh').waitFor();
    if (await shown()) return;
    await page.waitForTimeout(500);
  }
  throw new Error('no read showed ' + what);
}
// Waits until the page shows what `shown` waits for (15 s at most).
async function until(page, shown, what) {
  for (const end = Date.now() + 15000; Date.now() < end; await page.waitForTimeout(100))
    if (await shown()) return;
  throw new Error('the page did not show ' + what);
}
// A table has a height of its own: the cell is what the browser shows at its place.
const shown = async (cell) => {
  const b = await cell.boundingBox();
  return b !== null && await cell.evaluate((e, [x, y]) => e.contains(document.elementFromPoint(x, y)),
                                           [b.x + b.width / 2, b.y + b.height / 2]);
};
try {
  // A loaded machine (the whole test command runs many browsers and sanitized servers side
  // by side) may take longer than Playwright's 30 s for a page's first load or a log-in.
  context.setDefaultTimeout(90000);
  context.setDefaultNavigationTimeout(90000);
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/admin`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = openDialog(page);
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();

  // The Statistics page's "Infected objects" in the Total, Day and Hour periods, once the
  // earlier scans' counts have all come (two reads alike): the scan is counted in each.
  await text(page, 'Statistics').first().click();
  await page.locator('.statistics select:visible').first().waitFor();
  const infectedIn = async (index) => {
    await page.locator('.statistics select:visible').first().selectOption({ index });
    const before = await messages(page);
    await button(page, 'Refresh').click();
    await page.waitForFunction((n) => (window.Wt.seq || 0) > n, before);
    await button(page, 'Refresh').waitFor();
    return page.evaluate(() => {
      for (const panel of document.querySelectorAll('.statistics .panel')) {
        const captions = [...panel.querySelectorAll('.stat-caption')].map((c) => c.textContent.trim());
        const at = captions.indexOf('Infected objects');
        if (at >= 0) return Number(panel.querySelectorAll('.stat-value')[at].textContent) || 0;
      }
      return -1;
    });
  };
  const periods = async () => [await infectedIn(0), await infectedIn(1), await infectedIn(2)];
  let counted = await periods();
  for (let round = 0; round < 30; ++round) {
    await page.waitForTimeout(1500);
    const again = await periods();
    if (JSON.stringify(again) === JSON.stringify(counted)) break;
    counted = again;
  }

  // The incidents page open while the file is scanned: the row comes pushed.
  await text(page, 'Incidents').first().click();
  await page.getByText('Begin date:').first().waitFor();
  // The page is opened once the store lists the incidents of the earlier scans (the test
  // waits for them before it starts the script): its first read, ended when the button reads
  // "Refresh", lists them all, and no read runs when the scan's row is pushed (a read that
  // ended after the push would put the table of its own time in place of the pushed row).
  await button(page, 'Refresh').waitFor();
  await until(page, async () => await rowOf(page, name).count() === earlier, 'the earlier incidents');
  fs.writeFileSync(path.join(work, 'incidents-open'), '');
  await waitForFile(path.join(work, 'scanned'), 120000);
  const expectRow = async (what) => {
    const row = rowOf(page, name);
    await row.nth(earlier).waitFor({ timeout: 60000 });
    const cells = await cellsOf(row.last());
    check(await shown(row.last().locator('.Wt-iv-cell').nth(1)) && cells[1] === name && cells[4] === 'Eicar-Test-Signature' && cells[5] === 'Moved to quarantine' &&
          cells[6] === 'SMTP' && cells[7] === 'Default', what + ': ' + cells.join('|'));
  };
  await expectRow('the pushed row');
  // The store may take a moment to keep the record it sent: Refresh until the read holds it.
  await refreshUntil(page, async () => await rowOf(page, name).count() > earlier, 'the pushed row in a read');
  await expectRow('the row read again by Refresh');
  await page.screenshot({ path: path.join(work, 'incidents.png'), fullPage: true });

  // The scan in every period: Total, Day and Hour one more at the same read, Min holding it.
  await text(page, 'Statistics').first().click();
  await page.locator('.statistics select:visible').first().waitFor();
  let now = [];
  for (const end = Date.now() + 60000; Date.now() < end;) {
    now = [...(await periods()), await infectedIn(3)];
    if (now[0] === counted[0] + 1 && now[1] === counted[1] + 1 && now[2] === counted[2] + 1 && now[3] >= 1) break;
    await page.waitForTimeout(500);
  }
  check(now[0] === counted[0] + 1 && now[1] === counted[1] + 1 && now[2] === counted[2] + 1 && now[3] >= 1,
        `the scan counted in Total, Day, Hour and Min: ${counted.join(',')} -> ${now.join(',')}`);
  await text(page, 'Incidents').first().click();
  await page.getByText('Begin date:').first().waitFor();
  await button(page, 'Refresh').click();
  await rowOf(page, name).nth(earlier).waitFor({ timeout: 60000 });

  // Both exports.
  for (const [kind, file] of [['HTML', 'export.html'], ['TSV', 'export.tsv']]) {
    await button(page, 'Export').click();
    const ask = openDialog(page);
    await ask.waitFor();
    await ask.locator('select').selectOption({ label: kind });
    const [download] = await Promise.all([page.waitForEvent('download'),
                                          ask.locator('[data-kind=button]', { hasText: /^Ok$/ }).click()]);
    const body = fs.readFileSync(await download.path(), 'utf8');
    check(download.suggestedFilename() === file, `the ${kind} export is named ${download.suggestedFilename()}`);
    check(kind === 'TSV' ? body.includes(`\t${name}\t`) : body.includes('<table') && !body.includes(name),
          `the ${kind} export holds the row` + (kind === 'HTML' ? ' with its name as references' : ''));
    await ask.waitFor({ state: 'hidden' });
  }

  // The quarantine page lists the object; Restore asks, then downloads the scanned bytes, twice.
  await text(page, 'Quarantine').first().click();
  await page.getByText('Begin date:').first().waitFor();
  await button(page, 'Refresh').click();
  const object = rowOf(page, stored);
  await object.first().waitFor({ timeout: 30000 });
  const cells = await cellsOf(object.first());
  check(cells[4] === 'Eicar-Test-Signature' && cells[2] === 'a@example.org', 'the quarantined object: ' + cells.join('|'));
  await page.screenshot({ path: path.join(work, 'quarantine.png'), fullPage: true });
  const bytes = fs.readFileSync(scanned);
  const nameCell = () => object.first().locator('.Wt-iv-cell', { hasText: stored });
  check(await shown(nameCell()), 'the quarantine table shows its row');
  for (let round = 1; round <= 2; ++round) {
    await nameCell().click();
    await nameCell().click({ button: 'right' });
    const item = menuItem(page, 'Restore');
    await item.waitFor();
    await item.click();
    // Restore asks first, naming the object and its threat; the download starts on its Ok,
    // while that click's user activation lasts.
    const ok = button(page, 'Ok');
    await ok.waitFor();
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 30000 }), ok.click()]);
    const got = fs.readFileSync(await download.path());
    check(got.equals(bytes), `restore ${round}: the scanned bytes (${got.length}) as ${download.suggestedFilename()}`);
    await button(page, 'Refresh').waitFor();
  }

  // Delete, confirmed.
  await nameCell().click({ button: 'right' });
  await menuItem(page, 'Delete').click();
  await button(page, 'Ok').click();
  await object.first().waitFor({ state: 'detached', timeout: 30000 });
  check(true, 'Delete removes the row');
  check(fs.statSync(path.join(work, 'incidents.png')).size > 1000 && fs.statSync(path.join(work, 'quarantine.png')).size > 1000,
        'the screenshots');
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
