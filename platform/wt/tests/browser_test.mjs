// The gallery in Debian's chromium, driven by Playwright (playwright-core, no browser
// download): Enter accepts a dialog, a right-click menu, a field's value, back and
// forward, a push from a server thread, a download, an upload, a screenshot; in the views'
// page a cell edit, rows fetched while scrolling and a tree row expanded.
//   node browser_test.mjs GALLERY_SERVER WORKDIR
import { spawn, execSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../test-tools/browser.mjs';

const [serverBin, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const pem = path.join(work, 'server.pem');
const key = path.join(work, 'key.pem');
const crt = path.join(work, 'cert.pem');
execSync(`openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost ` +
         `-addext subjectAltName=IP:127.0.0.1 -keyout '${key}' -out '${crt}' 2>/dev/null`);
fs.writeFileSync(pem, fs.readFileSync(key) + fs.readFileSync(crt), { mode: 0o600 });

const portFile = path.join(work, 'port');
fs.rmSync(portFile, { force: true });
const server = spawn(serverBin, [pem, portFile], { stdio: ['pipe', 'inherit', 'inherit'] });
let port = 0;
for (let i = 0; i < 200 && !port; ++i) {
  await new Promise((r) => setTimeout(r, 50));
  if (fs.existsSync(portFile)) port = parseInt(fs.readFileSync(portFile, 'utf8'), 10) || 0;
}
if (!port) throw new Error('gallery server did not start');

// The certificate is trusted by its key's hash, as the machine's browsers are told to.
const { browser, context } = await launch({ crt, context: { acceptDownloads: true } });
try {
  const page = await context.newPage();
  const base = `https://127.0.0.1:${port}/gallery`;
  await page.goto(base + '/start');
  const status = page.locator('#wt [data-kind=text]').first();
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  check(await page.title() === 'Gallery', 'title');
  check(await status.textContent() === 'idle', 'first snapshot');

  await page.getByRole('button', { name: 'Count' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === '1');
  check(true, 'a click changes the page');

  // A dialog: typed text, then Enter accepts it.
  await page.getByRole('button', { name: 'Ask' }).click();
  const dialog = page.locator('[data-kind=dialog]:not([hidden])');
  await dialog.waitFor();
  check(await dialog.locator('.Wt-veil').isVisible(), 'the modal veil covers the page');
  await dialog.locator('input').fill('Ann <b>');
  await dialog.locator('input').press('Enter');
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'accepted Ann <b>');
  check(await page.locator('[data-kind=dialog]').count() === 0, 'Enter accepts and the dialog goes');

  // A message box answered with its button.
  await page.getByRole('button', { name: 'Warn' }).click();
  await page.locator('[data-kind=messagebox] button', { hasText: 'Cancel' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'box cancel');
  check(true, 'a message box answers through its continuation');

  // A right-click menu.
  await page.getByText('Right-click me').click({ button: 'right' });
  await page.locator('.Wt-menu:not([hidden]) li', { hasText: 'Rename' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'menu Rename');
  check(true, 'a right-click menu item runs');

  // A field's value travels with the next event; the validator marks it.
  const edits = page.locator('input[type=text]:not([readonly])');
  await edits.first().fill('500');
  await page.getByRole('button', { name: 'Read' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'text=500 ro=fixed');
  check(await edits.first().evaluate((e) => e.classList.contains('Wt-invalid')), 'the validator marks the field');

  // Several rows of a list with extended selection reach the server.
  await page.locator('select[multiple]').selectOption(['red', 'blue']);
  await page.getByRole('button', { name: 'Show rows' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent.startsWith('rows'));
  check(await status.textContent() === 'rows 0 2', 'an extended selection of two rows: ' + await status.textContent());

  // A script's edit of a text area (no input event) goes with the next event.
  await page.locator('textarea').evaluate((t) => { t.focus(); t.setSelectionRange(1, 1); });
  await page.getByRole('button', { name: 'Insert', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('textarea').value !== 'ab');
  await page.getByRole('button', { name: 'Show area' }).click();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent.startsWith('area='));
  check(await status.textContent() === "area=a%X'<\nb", 'a script edit reaches the server with the next event');

  // Internal paths: a link, then back and forward.
  await page.getByText('Go deeper').click();
  await page.waitForURL(base + '/deeper/1');
  await page.goBack();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'path /start');
  check(page.url() === base + '/start', 'back fires the path change');
  await page.goForward();
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'path /deeper/1');
  check(true, 'forward fires the path change');

  // A push from a server thread.
  await page.getByRole('button', { name: 'Push' }).click();
  await page.getByText('pushed row').waitFor();
  check(true, 'a pushed row arrives');

  // A download under its UTF-8 name.
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByText('Download').click()]);
  check(download.suggestedFilename() === 'Bericht \u00fcber \u20ac.txt', 'a download named ' + download.suggestedFilename());
  check(fs.readFileSync(await download.path(), 'utf8') === 'report body\n', 'the download\'s content');

  // An upload: choosing a file sends it at once.
  await page.locator('input[type=file]').setInputFiles({ name: 'hello \u00fc.txt', mimeType: 'text/plain',
                                                         buffer: Buffer.from('hello from the browser') });
  await page.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent.startsWith('uploaded '));
  const up = await status.textContent();
  check(up === 'uploaded hello \u00fc.txt (text/plain) hello from the browser', 'an upload: ' + up);

  const shot = path.join(work, 'gallery.png');
  await page.screenshot({ path: shot, fullPage: true });
  check(fs.statSync(shot).size > 1000, 'a screenshot ' + shot);

  // Item views: a cell edited in place, a window of rows fetched by scrolling, a tree row.
  const views = await context.newPage();
  await views.goto(`https://127.0.0.1:${port}/views`);
  await views.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const vstatus = () => views.evaluate(() => document.querySelector('#wt [data-kind=text]').textContent);
  const table = views.locator('.Wt-iv').first();
  await table.locator('.Wt-iv-cell', { hasText: /^row 0$/ }).click();
  const editor = table.locator('.Wt-editor input');
  await editor.waitFor();
  check(await editor.inputValue() === 'row 0', 'a click opens the cell\'s editor with its text');
  await editor.fill('edited in browser');
  await editor.press('Enter');
  await views.waitForFunction(() => document.querySelector('#wt [data-kind=text]').textContent === 'changed 0,0=edited in browser');
  await table.locator('.Wt-iv-cell', { hasText: 'edited in browser' }).waitFor();
  check(await table.locator('.Wt-editor').count() === 0, 'Enter saves the cell edit and closes the editor');
  await table.locator('.Wt-iv-body').evaluate((b) => { b.scrollTop = 300 * 20; });
  await table.locator('.Wt-iv-cell', { hasText: /^row 300$/ }).waitFor();
  check(true, 'scrolling fetches the rows of another window');
  const tree = views.locator('.Wt-iv').nth(1);
  await tree.locator('.Wt-iv-exp[data-open="0"]').first().click();
  await tree.locator('.Wt-iv-cell', { hasText: /^g1$/ }).waitFor();
  check(await vstatus() === 'expanded h1', 'a tree row expands');
  check(!(await tree.locator('.Wt-iv-head').isVisible()), 'a header of height 0 is hidden');
  await views.screenshot({ path: path.join(work, 'views.png') });
} catch (e) {
  check(false, e && e.stack || e);
} finally {
  await browser.close();
  server.stdin.end();
}
process.exit(failures() ? 1 : 0);
