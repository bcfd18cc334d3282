// Every page of the administration console and the store explorer in Debian's chromium,
// as an administrator meets them: no answer of 400 or more, no image or stylesheet answered
// with HTML, no console error, every shown control at least 8 px each way, inside its frame
// and over no other one; each policy page saved unchanged (the test compares the store);
// the period statistics read apart from the Total ones; the Help page and the banner in each
// language; the explorer's log-in cancelled and asked again, its trace filter dialogs, whose
// instances are the names the trace records carry. A screenshot of each page.
//   node pages_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
// An administrator's usual screen.
const { browser, context } = await launch({ crt, context: { viewport: { width: 1440, height: 900 } } });
const origin = `https://127.0.0.1:${port}`;
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (page, t) => page.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });

// What went wrong on the wire and in the page's console since the last look.
let problems = [];
function watch(page) {
  page.on('response', async (r) => {
    const type = r.request().resourceType();
    const ct = (r.headers()['content-type'] || '');
    if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`);
    else if ((type === 'image' || type === 'stylesheet') && ct.startsWith('text/html'))
      problems.push(`${type} ${r.url()} answered with HTML`);
  });
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push('console: ' + m.text() + (m.location().url ? ' (' + m.location().url + ')' : ''));
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
}
function noProblems(what) {
  check(problems.length === 0, what + ': no failed request or console error' + (problems.length ? ' (' + problems.join('; ') + ')' : ''));
  problems = [];
}

// The shown controls of the page: each at least 8 px each way, inside the frame (group box)
// around it, and over none of the others.
async function controlsFit(page, what) {
  const bad = await page.evaluate(() => {
    const sel = 'input:not([type=hidden]):not([type=file]), select, textarea, button, img, [data-kind=button]';
    const shown = (e) => {
      const r = e.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) return false;
      for (let p = e; p; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.display === 'none' || s.visibility === 'hidden' || p.hidden) return false;
      }
      return true;
    };
    // Under an open dialog only the dialog's controls count.
    const dialogs = [...document.querySelectorAll('[data-kind=dialog]:not([hidden]), [data-kind=messagebox]:not([hidden])')];
    const scope = dialogs.length ? dialogs[dialogs.length - 1] : document;
    const list = [...scope.querySelectorAll(sel)].filter(shown).filter((e) => !e.closest('.Wt-iv-rows'));
    const name = (e) => (e.getAttribute('data-kind') || e.tagName.toLowerCase()) + ' "' +
      ((e.textContent || e.value || e.getAttribute('src') || '').trim().slice(0, 30)) + '"';
    const out = [];
    const rects = list.map((e) => e.getBoundingClientRect());
    list.forEach((e, i) => {
      const r = rects[i];
      if (r.width < 8 || r.height < 8) out.push(`${name(e)} is ${Math.round(r.width)}x${Math.round(r.height)} px`);
      if (r.right > document.documentElement.clientWidth + 1) out.push(`${name(e)} lies past the window's right edge`);
      const frame = e.parentElement && e.parentElement.closest('fieldset, [data-kind=groupbox]');
      if (frame) {
        const f = frame.getBoundingClientRect();
        if (r.left < f.left - 1 || r.top < f.top - 1 || r.right > f.right + 1 || r.bottom > f.bottom + 1)
          out.push(`${name(e)} lies outside its frame`);
      }
    });
    for (let i = 0; i < list.length; ++i)
      for (let j = i + 1; j < list.length; ++j) {
        if (list[i].contains(list[j]) || list[j].contains(list[i])) continue;
        const a = rects[i], b = rects[j];
        const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
        const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
        if (w > 1 && h > 1) out.push(`${name(list[i])} overlaps ${name(list[j])}`);
      }
    return out;
  });
  check(bad.length === 0, what + ': every control usable' + (bad.length ? ' (' + bad.slice(0, 8).join('; ') + ')' : ''));
}

async function look(page, what, file) {
  await page.waitForTimeout(300);
  await controlsFit(page, what);
  await page.screenshot({ path: path.join(work, file + '.png'), fullPage: true });
  noProblems(what);
}

try {
  const page = await context.newPage();
  watch(page);
  await page.goto(origin + '/admin');
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = page.locator('[data-kind=dialog]:not([hidden])');
  await login.waitFor();
  await controlsFit(page, 'the log-in dialog');
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(page, `Logout \\(${user}\\)`).waitFor();
  await look(page, 'the start page', 'start');
  const icons = await page.evaluate(() => [...document.images].filter((i) => i.complete && i.naturalWidth === 0).map((i) => i.src));
  check(icons.length === 0, 'every image of the start page loads ' + icons.join(' '));

  // The policy pages: each looked at, then saved as it is.
  const policy = [['Scanning', 'For infected objects'], ['Antispam', 'Enable antispam'], ['Filtering', 'Add'],
                  ['Office control', 'Gambling'], ['Notifications', 'Notification type']];
  for (const [node, marker] of policy) {
    const entry = text(page, node).first();
    if (!(await entry.count())) { console.log(`skip ${node}: not in the tree`); continue; }
    await entry.click();
    await page.getByText(marker, { exact: true }).first().waitFor();
    await look(page, node, node.replace(/ /g, '_').toLowerCase());
    if (node === 'Antispam') {
      // Each list's frame holds its "Add" button, the list below it and "Remove" below that.
      for (const list of ['Black list', 'White list']) {
        const frame = page.locator('fieldset:visible', { has: page.locator('legend', { hasText: new RegExp('^' + list + '$') }) });
        const box = async (l) => (await l.first().boundingBox()) || { x: 0, y: 0, width: 0, height: 0 };
        const add = await box(button(frame, 'Add')), entries = await box(frame.locator('select')),
          remove = await box(button(frame, 'Remove'));
        check(add.y + add.height <= entries.y + 1 && entries.y + entries.height <= remove.y + 1 && entries.height >= 60,
              `${list}: Add, the list (${Math.round(entries.width)}x${Math.round(entries.height)} px) and Remove stacked`);
        // Wide enough to read an address: half the row, far more than a button.
        check(entries.width >= 200, `${list}: the list is ${Math.round(entries.width)} px wide`);
      }
    }
    const save = button(page, 'Save').first();
    if (await save.count() && await save.isEnabled()) {
      await save.click();
      await page.waitForTimeout(500);
      const box = page.locator('[data-kind=messagebox]:not([hidden])');
      if (await box.count()) {
        // A question before the save (the notification texts' unfilled fields) is answered
        // yes; an error is a failure.
        const said = await box.first().textContent();
        const yes = box.first().locator('[data-kind=button]', { hasText: /^(Ok|Yes)$/ });
        check(said.includes('?'), node + ': Save asked, not failed: ' + said);
        await (said.includes('?') && await yes.count() ? yes.first() : box.first().locator('[data-kind=button]').first()).click();
        await page.waitForTimeout(500);
      }
      check(await page.locator('[data-kind=messagebox]:not([hidden])').count() === 0, node + ': saved unchanged');
      // The page tells that the save went in.
      check(await page.locator('[data-kind=text]:visible', { hasText: /^Saved/ }).count() > 0, node + ': the page says Saved');
    }
    noProblems(node + ' saved');
  }

  // The pages whose rows are widest fit a window of 1280 px too.
  await page.setViewportSize({ width: 1280, height: 900 });
  for (const [node, marker] of policy.slice(0, 2)) {
    const entry = text(page, node).first();
    if (!(await entry.count())) continue;
    await entry.click();
    await page.getByText(marker, { exact: true }).first().waitFor();
    await look(page, node + ' at 1280 px', node.replace(/ /g, '_').toLowerCase() + '_1280');
  }
  await page.setViewportSize({ width: 1440, height: 900 });

  // The monitoring pages; the period statistics are not the Total ones.
  for (const [node, marker] of [['Statistics', 'Infected objects'], ['Incidents', 'Begin date'],
                                ['Quarantine', 'Begin date'], ['Version', 'Product build']]) {
    const entry = text(page, node).first();
    if (!(await entry.count())) { console.log(`skip ${node}: not in the tree`); continue; }
    await entry.click();
    await page.getByText(marker, { exact: false }).first().waitFor();
    await look(page, node, node.toLowerCase());
    if (node === 'Statistics') {
      // The values in page order: the load panel's four rows, then "Scanned objects".
      const scanned = async () => page.evaluate(() => {
        const v = [...document.querySelectorAll('.stat-value')].filter((e) => e.offsetParent !== null);
        return v.length > 4 ? v[4].textContent : null;
      });
      const total = await scanned();
      const period = page.locator('select:visible').first();
      for (const [index, want] of [[3, '7'], [2, '70'], [1, '100']]) {
        await period.selectOption({ index });
        await page.waitForFunction((w) => [...document.querySelectorAll('.stat-value')].some((v) => v.textContent === w), want);
        const v = await scanned();
        check(v === want && v !== total, `period ${index}: scanned objects ${v}, Total ${total}`);
      }
      await period.selectOption({ index: 0 });
      noProblems('the periods');
    }
  }

  // The banner in each language, and the Help page it opens.
  const header = async () => page.evaluate(() => {
    const i = [...document.images].find((e) => /\/icons\/header_/.test(e.src));
    return i ? { src: i.src, loaded: i.complete && i.naturalWidth > 0 } : null;
  });
  for (const lang of ['ru', 'fr', 'en']) {
    await text(page, lang).first().click();
    await page.waitForFunction((l) => [...document.images].some((e) => e.src.includes('/icons/header_' + l + '.png') &&
                                                                  e.complete && e.naturalWidth > 0), lang);
    const h = await header();
    check(h && h.loaded, `the banner in ${lang} shows ${h && h.src}`);
    // Every name of the tree reads whole in this language.
    await page.waitForTimeout(300);
    const cut = await page.evaluate(() => [...document.querySelectorAll('.treeview .Wt-iv-cell')]
      .filter((c) => c.offsetParent && c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent.trim()));
    check(cut.length === 0, `the tree in ${lang} shows every name whole` + (cut.length ? ': cut ' + cut.join(', ') : ''));
    await look(page, `the banner in ${lang}`, 'banner_' + lang);
  }
  const helpLink = page.locator('a:visible', { hasText: /^Help$/ }).first();
  const [help] = await Promise.all([context.waitForEvent('page', { predicate: (p) => { watch(p); return true; } }),
                                    helpLink.click()]);
  await help.waitForLoadState('load');
  check(new URL(help.url()).pathname === '/help/admin_en.html', 'Help opens ' + help.url());
  {
    // It says how to log in and change a password, and what each page does.
    const said = await help.locator('body').innerText();
    const missing = ['Logging in', 'Changing a password', 'Scanning:', 'Antispam:', 'Office control', 'Filtering:',
      'Groups:', 'Notifications:', 'Statistics:', 'Incidents:', 'Quarantine:', 'Version:'].filter((t) => !said.includes(t));
    check(missing.length === 0, 'the Help page tells about every page' + (missing.length ? ': lacks ' + missing.join(', ') : ''));
  }
  await look(help, 'the Help page', 'help');
  await help.close();

  // A deep path: the header and the icons come from the document root.
  await page.goto(page.url());
  await page.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  await page.waitForTimeout(500);
  const broken = await page.evaluate(() => [...document.images].filter((i) => i.complete && i.naturalWidth === 0).map((i) => i.src));
  check(broken.length === 0, 'on ' + new URL(page.url()).pathname + ' every image loads ' + broken.join(' '));
  noProblems('the deep path');

  // The store explorer below its entry point, and its trace filter dialog.
  const explorer = await context.newPage();
  watch(explorer);
  await explorer.goto(origin + '/root/VexlorScanSrv_1.0');
  await explorer.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const xlogin = explorer.locator('[data-kind=dialog]:not([hidden])', { hasText: 'Login to KVD...' });
  await xlogin.waitFor();
  await explorer.waitForTimeout(300);
  await controlsFit(explorer, "the explorer's log-in dialog");
  // Cancelled, the log-in leaves a button that asks for it again.
  await button(xlogin, 'Cancel').click();
  const again = button(explorer, 'Login...');
  await again.waitFor();
  check(await xlogin.count() === 0, 'the cancelled log-in dialog is closed');
  await look(explorer, 'the explorer after a cancelled log-in', 'explorer_cancelled');
  await again.click();
  await xlogin.waitFor();
  await explorer.waitForTimeout(300);
  check(await button(explorer, 'Login...').count() === 0, 'the log-in button goes when the dialog comes back');
  await xlogin.locator('input').nth(0).fill(user);
  await xlogin.locator('input').nth(1).fill(password);
  await xlogin.locator('input').nth(1).press('Enter');
  await explorer.locator('.groupsview .wc-label').first().waitFor();
  await explorer.waitForTimeout(800);
  const sheets = await explorer.evaluate(() => [...document.styleSheets].filter((s) => s.href).map((s) => {
    try { return s.href + ':' + s.cssRules.length; } catch (e) { return s.href + ':?'; }
  }));
  check(sheets.some((s) => /\/styles\.css:[1-9]/.test(s)), 'the explorer has its stylesheet ' + sheets.join(' '));
  await look(explorer, 'the explorer', 'explorer');

  // The trace filter dialogs of the host's menu: each looked at; the instances they offer are
  // the names the trace records carry ("<name>_<major>.<minor>").
  const host = explorer.locator('.groupsview .wc-label').first();
  const menuItem = (t) => explorer.locator('.Wt-menu:not([hidden]) li', { hasText: new RegExp('^\\W*' + t + '$') });
  // The instance column of the live traces table's rows.
  const rowInstances = () => explorer.evaluate(() => [...document.querySelectorAll('.wc-traces-body > *')]
    .map((r) => (r.children[3] ? r.children[3].textContent.trim() : '')));
  const filterDialog = (t) => explorer.locator('[data-kind=dialog]:not([hidden])', { hasText: t });
  await host.click({ button: 'right' });
  await menuItem('View traces').click();
  await explorer.locator('.wc-traces-body').first().waitFor({ state: 'attached' });
  for (const [item, title, file] of [['Edit trace filter', 'Edit trace filter', 'trace_filter'],
                                     ['Load traces', 'Load trace filter', 'load_traces']]) {
    await host.click({ button: 'right' });
    await menuItem(item).click();
    const d = filterDialog(title);
    await d.waitFor();
    await look(explorer, `the explorer's "${title}" dialog`, file);
    const instances = d.locator('fieldset', { has: explorer.locator('legend', { hasText: /^Instances:$/ }) });
    const offered = await instances.locator('select').first().evaluate((s) => [...s.options].map((o) => o.text));
    check(offered.length > 0 && offered.every((n) => /_\d+\.\d+$/.test(n)),
          `"${title}" offers the recorded instance names: ${offered.join(', ')}`);
    if (item === 'Edit trace filter') {
      // An instance chosen (one whose records the table shows, else the store's own): from
      // then on the live table shows its records and no other's.
      const seen = await rowInstances();
      const store = offered.find((n) => seen.includes(n)) || offered.find((n) => /^KVD_/.test(n)) || offered[0];
      await instances.locator('select').first().selectOption({ label: store });
      await button(instances, 'Add').click();
      await instances.locator('select').nth(1).locator('option', { hasText: store }).waitFor({ state: 'attached' });
      await look(explorer, `"${title}" with an instance added`, file + '_added');
      await button(d, 'Ok').click();
      await d.waitFor({ state: 'detached' });
      await explorer.waitForFunction(() => document.querySelectorAll('.wc-traces-body > *').length > 0, null,
                                     { timeout: 15000 }).catch(() => {});
      const shown = await rowInstances();
      check(shown.every((n) => n === store), `the live traces of ${store} alone (${shown.length} rows: ${[...new Set(shown)].join(', ')})`);
    } else {
      await button(d, 'Cancel').click();
    }
    await d.waitFor({ state: 'detached' });
    noProblems(`the "${title}" dialog closed`);
  }
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
