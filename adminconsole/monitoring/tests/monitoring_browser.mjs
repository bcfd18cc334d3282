// The statistics, version and incidents pages in Debian's chromium, driven by Playwright (the UI
// layer's test tools): the counters read again by Refresh after the store changed them, a
// panel folded, the version report, the incidents read by Refresh and the export downloaded,
// a screenshot; the period and type chosen kept when the page is built again after the store
// was away (the script writes WORKDIR/store-stop and waits for WORKDIR/store-back).
//   node monitoring_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD INCIDENT_NAME [BEGIN_DATE BEGIN_TIME]
// BEGIN_DATE (dd.MM.yyyy) and BEGIN_TIME (hh:mm:ss) open the incidents window there, so that
// it holds only what the test wrote; without them it begins three days back.
// The counters' change is asked of the test: the script writes WORKDIR/stat-open and waits for
// WORKDIR/stat-set, whose text is the value the first counter now has.
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, incident, beginDate, beginTime] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { acceptDownloads: true } });
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (page, t) => page.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const openDialog = (page) => page.locator('[data-kind=dialog]:not([hidden])');
const statValues = (page) => page.locator('.stat-value').allTextContents();
async function waitForFile(file, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 50)))
    if (fs.existsSync(file)) return fs.readFileSync(file, 'utf8').trim();
  throw new Error('no ' + path.basename(file));
}
try {
  const page = await context.newPage();
  await page.goto(`https://127.0.0.1:${port}/admin`);
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = openDialog(page);
  await login.waitFor();
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();

  // Statistics: the counters the test seeded; Refresh shows what the store has now.
  await text(page, 'Statistics').first().click();
  await page.getByText('Infected objects').first().waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll('.stat-value')].length >= 30 &&
                                   document.querySelectorAll('.stat-value')[4].textContent === '700');
  check((await statValues(page))[4] === '700', 'the counters as the store has them');
  fs.writeFileSync(path.join(work, 'stat-open'), '');
  const now = await waitForFile(path.join(work, 'stat-set'), 30000);
  await button(page, 'Refresh').click();
  await page.waitForFunction((v) => document.querySelectorAll('.stat-value')[4].textContent === v, now);
  const values = await statValues(page);
  check(values[4] === now && values[5] === '701', 'Refresh reads the changed counter: ' + values.slice(4, 6).join(','));

  // A panel folded by a click on its title: its body hides, the others stay open.
  const panels = page.locator('.panel:not(.Wt-disabled)');
  const panel = panels.first();
  const title = await panel.locator('.panel-title').textContent();
  await panel.locator('.panel-title').click();
  await page.waitForFunction(() => {
    const p = document.querySelector('.panel:not(.Wt-disabled)');
    return p.classList.contains('panel-collapsed') && p.querySelector('.panel-body').hidden;
  });
  check(!(await panel.locator('.stat-value').first().isVisible()), `the panel "${title}" folds`);
  check(await panels.nth(1).locator('.stat-value').first().isVisible(), 'the next panel stays open');
  await page.screenshot({ path: path.join(work, 'statistics.png'), fullPage: true });

  // The page built again once the store is back (the test stops and starts it) shows the
  // period, the type and the aggregate chosen before, and their counters.
  const selects = page.locator('.statistics select:visible');
  await selects.nth(0).selectOption({ index: 2 });
  await page.waitForFunction(() => [...document.querySelectorAll('.statistics select')].some((s) =>
    [...s.options].some((o) => o.textContent === 'Average per minute')));
  const typeSelect = page.locator('.statistics select:visible', { has: page.locator('option', { hasText: 'Average per minute' }) });
  await typeSelect.selectOption({ label: 'Average per minute' });
  await page.waitForTimeout(300);
  const chosen = async () => page.evaluate(() => [...document.querySelectorAll('.statistics select')]
    .filter((s) => s.offsetParent !== null).map((s) => s.options[s.selectedIndex].textContent));
  const before = await chosen();
  await page.evaluate(() => { document.querySelector('.statistics').dataset.built = 'before'; });
  fs.writeFileSync(path.join(work, 'store-stop'), '');
  await waitForFile(path.join(work, 'store-back'), 60000);
  await button(page, 'Refresh').click();
  await page.waitForFunction(() => {
    const s = document.querySelector('.statistics');
    return s && s.dataset.built !== 'before';
  }, null, { timeout: 60000 });
  const after = await chosen();
  check(before[0] === 'Hour' && JSON.stringify(after) === JSON.stringify(before),
        'the page built again keeps the chosen period and type: ' + before.join(',') + ' -> ' + after.join(','));

  // The version report.
  await text(page, 'Version').first().click();
  await page.getByText('Product build').first().waitFor();
  await page.waitForFunction(() => {
    const v = document.querySelector('.version-value');
    return v && v.textContent === '6.0.2.4';
  });
  check((await page.locator('.version-value').allTextContents())[0] === '6.0.2.4', 'the version report');

  // The update task: Start shows it running with Check; once the task has ended (the test's
  // task waits for WORKDIR/task-go), Check shows its success with the run's time.
  const status = () => page.locator('.task-status').first().textContent();
  await text(page, 'Start').first().click();
  await text(page, 'Check').first().waitFor();
  check((await status()) === 'Running', 'Start shows the task running: ' + (await status()));
  await page.screenshot({ path: path.join(work, 'version-running.png'), fullPage: true });
  fs.writeFileSync(path.join(work, 'task-go'), '');
  for (const end = Date.now() + 60000; Date.now() < end && !(await status()).startsWith('Success');) {
    await new Promise((r) => setTimeout(r, 200));
    if (await text(page, 'Check').count()) await text(page, 'Check').first().click();
  }
  const done = await status();
  // The run's time in the form the Incidents show.
  check(/^Success \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/.test(done), 'Check shows the run ended: ' + JSON.stringify(done));
  check(await text(page, 'Start').count() === 1, 'the link offers Start again');
  await page.screenshot({ path: path.join(work, 'version-success.png'), fullPage: true });

  // Incidents: the test's window (or one from three days back), Refresh, the test's record in
  // the table.
  await text(page, 'Incidents').first().click();
  await page.getByText('Begin date:').first().waitFor();
  let begin = null, beginAt = null;
  for (const input of await page.locator('input:visible').all()) {
    const v = await input.inputValue();
    if (!begin && /^\d\d\.\d\d\.\d{4}$/.test(v)) begin = input;
    if (!beginAt && /^\d\d:\d\d:\d\d$/.test(v)) beginAt = input;
  }
  check(begin !== null, 'the begin date');
  const d = new Date(Date.now() - 3 * 86400 * 1000);
  const two = (n) => String(n).padStart(2, '0');
  await begin.fill(beginDate || `${two(d.getUTCDate())}.${two(d.getUTCMonth() + 1)}.${d.getUTCFullYear()}`);
  if (beginTime) {
    check(beginAt !== null, 'the begin time');
    await beginAt.fill(beginTime);
  }
  await button(page, 'Refresh').click();
  const row = page.locator('.Wt-iv-row', { hasText: incident });
  await row.first().waitFor({ timeout: 20000 });
  const cells = await row.first().locator('.Wt-iv-cell').allTextContents();
  check(cells[1].trim() === incident, 'Refresh shows the incident: ' + cells.map((c) => c.trim()).join('|'));
  // The date column is wide enough for the whole date and time.
  const cut = await row.first().locator('.Wt-iv-cell').first().evaluate((e) => e.scrollWidth > e.clientWidth + 1);
  check(!cut, 'the date and time read whole: ' + cells[0].trim());
  check(cells.some((c) => c.trim() === 'Deleted'), 'with its action');
  await page.screenshot({ path: path.join(work, 'incidents.png'), fullPage: true });
  // The page's fields and buttons inside the page beside the tree, at 1440x900 (Export beside
  // Refresh) and at 1024x768 (Export below it), none over another.
  const viewport = page.viewportSize();
  for (const [w, h] of [[1440, 900], [1024, 768]]) {
    await page.setViewportSize({ width: w, height: h });
    await page.waitForTimeout(300);
    const bad = await page.evaluate(() => {
      const area = document.querySelector('.viewholder').getBoundingClientRect();
      const right = Math.min(area.right, document.documentElement.clientWidth);
      const shown = [...document.querySelectorAll('.viewholder input:not([type=hidden]), .viewholder select, .viewholder button')]
        .filter((e) => e.offsetParent && !e.closest('.Wt-iv-rows'));
      const out = [];
      const boxes = shown.map((e) => e.getBoundingClientRect());
      shown.forEach((e, i) => {
        if (boxes[i].left < area.left - 1 || boxes[i].right > right + 1)
          out.push(`${e.tagName} "${(e.textContent || e.value).trim()}" ${Math.round(boxes[i].left)}-${Math.round(boxes[i].right)}`);
        for (let j = i + 1; j < shown.length; ++j) {
          const a = boxes[i], b = boxes[j];
          if (Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1)
            out.push(`"${(e.textContent || e.value).trim()}" over "${(shown[j].textContent || shown[j].value).trim()}"`);
        }
      });
      return out;
    });
    const refresh = await button(page, 'Refresh').boundingBox(), exp = await button(page, 'Export').boundingBox();
    const besideRefresh = Math.abs(refresh.y - exp.y) < 2 && exp.x > refresh.x;
    check(bad.length === 0 && besideRefresh === (w >= 1280),
          `Incidents at ${w}x${h}: every field and button inside the page, Export ${w >= 1280 ? 'beside' : 'below'} Refresh` +
          (bad.length ? ' (' + bad.join('; ') + ')' : ''));
  }
  await page.setViewportSize(viewport);

  // The export, as TSV, downloaded.
  await button(page, 'Export').click();
  const ask = openDialog(page);
  await ask.waitFor();
  await ask.locator('select').selectOption({ label: 'TSV' });
  const box = await ask.locator('.Wt-window').boundingBox();
  check(box.x >= 0 && box.x + box.width <= page.viewportSize().width, 'the export dialog lies within the window: x ' + box.x);
  const [download] = await Promise.all([page.waitForEvent('download'), ask.locator('[data-kind=button]', { hasText: /^Ok$/ }).click()]);
  check(download.suggestedFilename() === 'export.tsv', 'the export is named ' + download.suggestedFilename());
  const body = fs.readFileSync(await download.path(), 'utf8');
  check(body.startsWith('#\tDate and time\tName\t') && body.includes(`\t${incident}\t`), 'the export holds the incident');
  check(['statistics.png', 'incidents.png', 'version-running.png', 'version-success.png']
          .every((f) => fs.statSync(path.join(work, f)).size > 1000), 'the screenshots');
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
