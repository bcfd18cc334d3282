// Every page of the administration console and the store explorer in Debian's chromium,
// as an administrator meets them: no answer of 400 or more, no image or stylesheet answered
// with HTML, no console error, every shown control at least 8 px each way, inside its frame
// and over no other one; each policy page saved unchanged (the test compares the store);
// the period statistics read apart from the Total ones; the Help page and the banner in each
// language; the explorer's log-in cancelled and asked again, its trace filter dialogs, whose
// instances are the names the trace records carry, and the stored records it loads, whose
// incidents read as text. With the mails the test sent behind them: the Incidents and
// Quarantine dates whole at 1280 px, the quarantine newest first; the tree's names whole in
// ru and fr at 1440, 1280 and 1024 px. What an administrator's first session found: two
// sessions adding to one list, a choice taken back, refused values and dates, the question
// before an edited page is left (Back too), Clear, Delete and Restore asking first, the
// update task that never ran, the Filtering page's actions, and the Groups page with the
// store stopped. A screenshot of each page.
//   node pages_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD INSTALL_DIR
import { execSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, installDir] = process.argv.slice(2);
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
  // Chromium cannot capture a page taller than it draws at once (the loaded traces after the
  // other cases' records, thousands of rows): such a page is kept as the window shows it.
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.screenshot({ path: path.join(work, file + '.png'), fullPage: height <= 16000 });
  noProblems(what);
}

// The rows of the page's table (not the tree's): each cell's text and whether it reads
// whole (its text's own width within the cell's room).
async function tableRows(page) {
  return page.evaluate(() => [...document.querySelectorAll('.viewholder .Wt-iv-rows > .Wt-iv-row')].map((row) =>
    [...row.querySelectorAll('.Wt-iv-cell')].map((c) => {
      const s = getComputedStyle(c);
      const probe = document.createElement('span');
      probe.textContent = c.textContent;
      probe.style.cssText = 'white-space: nowrap; position: absolute; visibility: hidden';
      probe.style.font = s.font;
      document.body.appendChild(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const room = c.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      return { text: c.textContent, whole: need <= room + 0.5 };
    })));
}
// "dd.mm.yyyy hh:mm:ss" as a text that sorts as the times do.
const timeKey = (t) => /^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d$/.test(t) ? t.slice(6, 10) + t.slice(3, 5) + t.slice(0, 2) + t.slice(10) : '';

// A new page of the context, logged in to the console.
async function logIn(ctx, first) {
  const p = await ctx.newPage();
  watch(p);
  await p.goto(origin + '/admin');
  await p.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  const login = p.locator('[data-kind=dialog]:not([hidden])');
  await login.waitFor();
  if (first) await controlsFit(p, 'the log-in dialog');
  await login.locator('input').nth(0).fill(user);
  await login.locator('input').nth(1).fill(password);
  await login.locator('input').nth(1).press('Enter');
  await text(p, `Logout \\(${user}\\)`).waitFor();
  return p;
}

try {
  const page = await logIn(context, true);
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
    if (node === 'Office control') {
      // The site lists' dialog (the white and black lists' while their mode is chosen, the
      // trusted sites' always): its Remove button at a button's height, and a line that says
      // what an entry is.
      let open = null;
      for (const b of await page.locator('[data-kind=button]:visible', { hasText: /^((White|Black) list|Edit)$/ }).all())
        if (!open && await b.isEnabled()) open = b;
      if (open) {
        await open.click();
        const d = page.locator('[data-kind=dialog]:not([hidden])');
        await d.first().waitFor();
        const remove = (await button(d.first(), 'Remove').boundingBox()) || { height: 0 };
        check(remove.height > 8 && remove.height <= 40, `the site list dialog's Remove button is ${Math.round(remove.height)} px tall`);
        check(await d.first().getByText('One entry is a host name', { exact: false }).count() > 0,
              'the site list dialog says what an entry is');
        await look(page, 'the site list dialog', 'site_list');
        await button(d.first(), 'Cancel').click();
        await d.first().waitFor({ state: 'detached' }).catch(() => {});
      } else {
        check(false, 'the Office control page offers a site list to edit');
      }
    }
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

  {
    // Two administrators on the Antispam page (a second browser): both read it, A adds an
    // entry to the black list and saves, then C adds another and saves. Each Save says
    // "Saved", and C's page lists both: C's addition went onto the list A had stored (the
    // test then finds both in the store).
    const other = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const pageC = await logIn(other, false);
    const openAntispam = async (p) => {
      await text(p, 'Antispam').first().click();
      await p.getByText('Enable antispam', { exact: true }).first().waitFor();
      await p.waitForTimeout(300);
    };
    await openAntispam(page);
    await openAntispam(pageC);
    for (const [p, who, entry] of [[page, 'A', 'a-entry@example.com'], [pageC, 'C', 'c-entry@example.com']]) {
      const email = p.locator('.viewholder input[type=text]:visible, .viewholder input:not([type]):visible').last();
      await email.fill(entry);
      await email.press('Tab');
      // The innermost frame of that legend (the lists' own frame holds it too).
      const black = p.locator('fieldset:visible', { has: p.locator('legend', { hasText: /^Black list$/ }) }).last();
      await button(black, 'Add').click();
      await black.locator('option', { hasText: entry }).waitFor({ state: 'attached', timeout: 10000 }).catch(() => {});
      await button(p, 'Save').first().click();
      const saved = p.locator('[data-kind=text]:visible', { hasText: /^Saved/ });
      await saved.first().waitFor({ timeout: 15000 }).catch(() => {});
      check(await saved.count() > 0, `Antispam: ${who}'s Save says Saved`);
    }
    await pageC.waitForTimeout(500);
    const listed = await pageC.locator('fieldset:visible', { has: pageC.locator('legend', { hasText: /^Black list$/ }) })
      .last().locator('option').allTextContents();
    check(listed.includes('a-entry@example.com') && listed.includes('c-entry@example.com'),
          `Antispam: C's page lists A's entry and its own: ${listed.join(', ')}`);
    await other.close();
    noProblems('two administrators on the Antispam page');
  }

  // The question before an edited page is left, by the tree or by the browser's Back.
  const leaving = page.locator('[data-kind=dialog]:not([hidden]), [data-kind=messagebox]:not([hidden])', { hasText: 'Changes will not be saved' });
  async function answerLeaving(answer, what) {
    await leaving.first().waitFor({ timeout: 10000 }).catch(() => {});
    check(await leaving.count() > 0, what + ' asks "Changes will not be saved"');
    if (await leaving.count()) await button(leaving.first(), answer).click();
    await page.waitForTimeout(500);
  }
  const options = (l) => l.evaluate((e) => [...e.options].map((o) => o.text));
  {
    // Scanning: every action stays offered after a change ("Cure" for curable objects);
    // a time-out outside whole seconds from 1 on is refused at the field with its reason.
    await text(page, 'Scanning').first().click();
    await page.getByText('For infected objects', { exact: true }).first().waitFor();
    const lists = page.locator('.viewholder select:visible');
    const infected = lists.nth(0), curable = lists.nth(1);
    const first = await options(infected);
    const was = await infected.evaluate((e) => e.selectedIndex);
    await infected.selectOption({ index: was === 0 ? 1 : 0 });
    await page.waitForTimeout(500);
    check((await options(curable)).includes('Cure') && (await options(infected)).join() === first.join(),
          `Scanning: after "For infected objects" changed, "Cure" and ${first.join(', ')} are still offered`);
    const timeout = page.locator('.viewholder input[type=text]:visible, .viewholder input:not([type]):visible').first();
    for (const bad of ['-5', '0', '12.5']) {
      await timeout.fill(bad);
      await timeout.press('Tab');
      const note = page.getByText(`The time-out ${bad} must be a whole number of seconds`, { exact: false });
      await note.first().waitFor({ timeout: 5000 }).catch(() => {});
      const marked = await timeout.evaluate((e) => e.classList.contains('Wt-invalid'));
      check(marked && await note.count() > 0, `Scanning: the time-out ${bad} is marked at the field, with its reason`);
    }
    await look(page, 'Scanning with a refused time-out', 'scanning_refused');
    // Back asks; Cancel keeps the page and its edits.
    await page.goBack({ timeout: 5000 }).catch(() => {});
    await answerLeaving('Cancel', 'Back from the edited Scanning page');
    check(await timeout.isVisible() && await timeout.inputValue() === '12.5', 'Cancel keeps the Scanning page and its edits');
    // Antispam: the installed "Delete" of certain spam stays offered after a change.
    await text(page, 'Antispam').first().click();
    await answerLeaving('Ok', 'A click in the tree from the edited Scanning page');
    await page.getByText('Enable antispam', { exact: true }).first().waitFor();
    const certain = page.locator('.viewholder select:visible').first();
    const offered = await options(certain);
    await certain.selectOption({ label: 'Block' });
    await page.waitForTimeout(500);
    check(offered.includes('Delete') && (await options(certain)).includes('Delete'),
          `Antispam: "Delete" is offered for certain spam before and after a change (${offered.join(', ')})`);
    await page.goBack({ timeout: 5000 }).catch(() => {});
    await answerLeaving('Ok', 'Back from the edited Antispam page');
    // Filtering says which action applies when.
    await text(page, 'Filtering').first().click();
    await page.getByText('Add', { exact: true }).first().waitFor();
    check(await page.getByText('Message action: taken when a filter catches a message itself', { exact: false }).count() > 0 &&
          await page.getByText('File action: taken when a filter catches a file', { exact: false }).count() > 0,
          'Filtering: the page says when the message action and when the file action is taken');
    noProblems('the edited pages left');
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
    if (node === 'Incidents' || node === 'Quarantine') {
      // The mails the test sent, at 1280 px: each date and time whole with its seconds; the
      // quarantine's newest first.
      await page.setViewportSize({ width: 1280, height: 900 });
      await button(page, 'Refresh').click();
      await page.waitForFunction(() => document.querySelectorAll('.viewholder .Wt-iv-rows > .Wt-iv-row').length >= 3,
                                 null, { timeout: 30000 }).catch(() => {});
      await button(page, 'Refresh').waitFor();
      await page.waitForTimeout(300);
      const rows = await tableRows(page);
      const keys = rows.map((r) => timeKey(r[0] ? r[0].text : ''));
      check(rows.length >= 3 && keys.every((k) => k !== ''), `${node}: ${rows.length} rows, each with its date and time ` +
            rows.map((r) => r[0] && r[0].text).join(', '));
      check(rows.every((r) => r[0] && r[0].whole), `${node}: the date and time read whole at 1280 px`);
      if (node === 'Quarantine')
        check(keys.length >= 3 && keys.every((k, i) => i === 0 || keys[i - 1] >= k) && keys[0] > keys[keys.length - 1],
              'Quarantine: the newest object first');
      await look(page, node + ' with rows at 1280 px', node.toLowerCase() + '_rows_1280');
      await page.setViewportSize({ width: 1440, height: 900 });
      // A date that is no day is marked, and the line under the fields names it.
      const date = page.locator('.viewholder input[type=text]:visible, .viewholder input:not([type]):visible').first();
      const was = await date.inputValue();
      for (const bad of ['32.13.2026', 'yesterday']) {
        await date.fill(bad);
        await date.press('Tab');
        await button(page, 'Refresh').click();
        const note = page.getByText(`${bad} is no date`, { exact: false });
        await note.first().waitFor({ timeout: 5000 }).catch(() => {});
        check(await date.evaluate((e) => e.classList.contains('Wt-invalid')) && await note.count() > 0,
              `${node}: the date "${bad}" is marked and named`);
      }
      await date.fill(was);
      await date.press('Tab');
      if (node === 'Quarantine') {
        // Delete and Restore ask first, naming the object; Restore says that it is infected.
        const menuItem = (t) => page.locator('.Wt-menu:not([hidden]) li', { hasText: new RegExp('^\\W*' + t + '$') });
        const question = page.locator('[data-kind=dialog]:not([hidden])');
        for (const [item, said] of [['Delete', /Delete 1 object\(s\) from the quarantine for good: eicar\.com\?/],
                                    ['Restore', /Restore eicar\.com\? The object is infected \(Eicar-Test-Signature\)/]]) {
          await page.locator('.viewholder .Wt-iv-rows > .Wt-iv-row').first().click({ button: 'right' });
          await menuItem(item).first().click();
          await question.first().waitFor({ timeout: 10000 }).catch(() => {});
          const asked = await question.count() ? (await question.first().innerText()).replace(/\s+/g, ' ').trim() : '';
          check(said.test(asked), `Quarantine: ${item} asks first: ${asked}`);
          if (await question.count()) await button(question.first(), 'Cancel').click();
          await question.first().waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
        }
        noProblems('the quarantine questions');
      }
    }
    if (node === 'Version') {
      check(await page.getByText('The update task has not run yet', { exact: true }).count() > 0,
            'Version: the update task that never ran says so');
      // Start runs it; Check reads it again until it ended, which then shows with its time
      // as the Incidents show theirs.
      await text(page, 'Start').first().click();
      const ended = page.locator('[data-kind=text]:visible', { hasText: /^(Success|Failed) .*\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d/ });
      for (let i = 0; i < 90 && !(await ended.count()); ++i) {
        await page.waitForTimeout(1000);
        const again = text(page, 'Check');
        if (await again.count()) await again.first().click();
      }
      check(await ended.count() > 0, 'Version: after Start the task shows how it ended and when: ' +
            (await ended.count() ? await ended.first().textContent() : await page.locator('.viewholder').innerText()).replace(/\s+/g, ' ').slice(-200));
      await look(page, 'Version after Start', 'version_started');
    }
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
      // Clear asks first, naming what it resets; Cancel keeps the counters.
      await button(page, 'Clear').click();
      const asked = page.locator('[data-kind=messagebox]:not([hidden]), [data-kind=dialog]:not([hidden])', { hasText: /Clear the \d+ counters of / });
      await asked.first().waitFor({ timeout: 10000 }).catch(() => {});
      check(await asked.count() > 0, 'Statistics: Clear asks first, naming the counters');
      if (await asked.count()) await button(asked.first(), 'Cancel').click();
      await page.waitForTimeout(500);
      check(await scanned() === total, 'Statistics: a cancelled Clear keeps the counters');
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
    // Every name of the tree reads whole in this language, in bold too (as when selected),
    // in windows of 1440, 1280 and 1024 px.
    for (const width of [1440, 1280, 1024]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(300);
      const cut = await page.evaluate(() => [...document.querySelectorAll('.treeview .Wt-iv-slot')].filter((s) => {
        if (!s.offsetParent) return false;
        const row = s.closest('.Wt-iv-row');
        const plain = s.scrollWidth > s.clientWidth;
        const weight = row.style.fontWeight;
        row.style.fontWeight = 'bold';
        const bold = s.scrollWidth > s.clientWidth;
        row.style.fontWeight = weight;
        return plain || bold;
      }).map((s) => s.textContent.trim()));
      check(cut.length === 0, `the tree in ${lang} at ${width} px shows every name whole` + (cut.length ? ': cut ' + cut.join(', ') : ''));
      if (width === 1280) await look(page, `the tree in ${lang} at 1280 px`, 'tree_' + lang + '_1280');
    }
    await page.setViewportSize({ width: 1440, height: 900 });
    await look(page, `the banner in ${lang}`, 'banner_' + lang);
    if (lang !== 'en') {
      // The incidents' actions in the session's language.
      const [node, moved] = lang === 'ru' ? ['Инциденты', 'Перемещён в карантин'] : ['Incidents', 'Déplacé en quarantaine'];
      await text(page, node).first().click();
      await page.waitForFunction(() => document.querySelectorAll('.viewholder .Wt-iv-rows > .Wt-iv-row').length >= 3,
                                 null, { timeout: 15000 }).catch(() => {});
      const actions = (await tableRows(page)).map((r) => (r[5] ? r[5].text : ''));
      // (Other cases of the suite may have left incidents of other actions: none is in English.)
      const english = ['Moved to quarantine', 'Deleted', 'Skipped', 'Cured', 'Subject modified', 'Blocked',
                       'Skipped without checking', 'Redirected', 'Moved to junk', 'Archived'];
      check(actions.length >= 3 && actions.includes(moved) && actions.every((a) => a && !english.includes(a)),
            `the incidents' action in ${lang}: ${actions.join(', ')}`);
    }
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
      // Ok opens the stored records as a page of their own; the incidents read as their
      // fields, not as the tags they are stored with.
      const [stored] = await Promise.all([context.waitForEvent('page', { predicate: (p) => { watch(p); return true; } }),
                                          button(d, 'Ok').click()]);
      await stored.waitForLoadState('load');
      const rows = await stored.evaluate(() => [...document.querySelectorAll('tr')].map((tr) => [...tr.cells].map((td) => td.textContent)));
      const incidents = rows.filter((r) => r[4] === 'Incident');
      check(incidents.length >= 3 && incidents.every((r) => /^Name: .*; Threat: .*; Action: /.test(r[5]) && !/<\/?[a-z]+>/.test(r[5])),
            `the loaded traces show ${incidents.length} incidents as text: ${incidents.slice(0, 1).map((r) => r[5]).join('')}`);
      check(incidents.some((r) => r[5].startsWith('Name: eicar.com; ') && r[5].includes('Action: Moved to quarantine')),
            'an incident names the mailed file and what was done with it');
      await look(stored, 'the loaded traces', 'loaded_traces');
      await stored.close();
    }
    await d.waitFor({ state: 'detached' });
    noProblems(`the "${title}" dialog closed`);
  }
  {
    // The live traces' columns: no cell of the header or of a row runs over the next one
    // (a log-in to the console from another browser writes records to show).
    const elsewhere = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    await logIn(elsewhere, false);
    await elsewhere.close();
    await explorer.waitForFunction(() => document.querySelectorAll('.wc-traces-body > *').length > 0, null,
                                   { timeout: 15000 }).catch(() => {});
    const overlaps = await explorer.evaluate(() => {
      const out = [];
      const rows = [...document.querySelectorAll('.wc-traces-body > *')].slice(0, 20);
      const header = document.querySelector('.wc-traces-body') && document.querySelector('.wc-traces-body').previousElementSibling;
      for (const r of (header ? [header] : []).concat(rows)) {
        const cells = [...r.children].map((c) => c.getBoundingClientRect()).filter((b) => b.width > 0);
        for (let i = 1; i < cells.length; ++i)
          if (cells[i - 1].right > cells[i].left + 1) out.push(`${(r.children[i].textContent || '').trim().slice(0, 20)} at ${i}`);
      }
      return { rows: rows.length, out };
    });
    check(overlaps.out.length === 0, `the live traces' columns do not run over each other (${overlaps.rows} rows)` +
          (overlaps.out.length ? ': ' + overlaps.out.slice(0, 5).join('; ') : ''));
    await look(explorer, 'the live traces', 'live_traces');
  }
  {
    // The store stopped (the start/stop manager starts it again a few seconds later): the
    // Groups page says that it cannot read the groups and offers nothing that would write;
    // opened again once the store is back, it lists them.
    const admin = await logIn(context, false);
    await text(admin, 'Statistics').first().click();
    await admin.waitForTimeout(500);
    execSync("./net stop 'Vexlor KVD'", { cwd: installDir, stdio: 'ignore' });
    await text(admin, 'Groups').first().click();
    const unread = admin.getByText('The settings could not be read (', { exact: false });
    await unread.first().waitFor({ timeout: 10000 }).catch(() => {});
    const create = button(admin, 'Create group');
    check(await unread.count() > 0 && await create.count() > 0 && !(await create.first().isEnabled()),
          'Groups with the store stopped: "could not be read" and Create group off');
    await look(admin, 'Groups with the store stopped', 'groups_store_stopped');
    let back = false;
    for (let i = 0; i < 60 && !back; ++i) {
      await admin.waitForTimeout(1000);
      await text(admin, 'Statistics').first().click();
      await admin.waitForTimeout(300);
      await text(admin, 'Groups').first().click();
      await admin.waitForTimeout(700);
      back = await unread.count() === 0 && await create.count() > 0 && await create.first().isEnabled();
    }
    check(back, 'Groups lists the groups again once the store is back');
    noProblems('the store stopped and started again');
  }
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
