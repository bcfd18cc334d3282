// What the console shows is what the system holds, and stays so, in Debian's chromium against
// the installed system: a profile or group that one administrator makes, renames or removes
// shows in a second administrator's tree without any step of hers; a reload of a logged-in
// page says why it asks for the log-in again; the banner stays in place while the page area
// scrolls below it, at 1440x900 and 1024x700; a page opened while the settings store restarts
// says so in words (no store code anywhere) and reads itself again once the store is back,
// the Statistics page too;
// and the Statistics page's Total counts the mails with the EICAR file that pass the SMTP road.
//   node live_browser.mjs PORT CERT_PEM WORKDIR USER PASSWORD USER2 PASSWORD2 INSTALL_DIR SMTP_PORT EICAR_FILE SINK_DIR
// (SINK_DIR: where the SMTP road's next hop keeps each message it got, one file each)
import { execSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../platform/wt/test-tools/browser.mjs';

const [port, crt, work, user, password, user2, password2, installDir, smtpPort, eicar, sinkDir] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });
const { browser, context } = await launch({ crt, context: { viewport: { width: 1440, height: 900 } } });
const origin = `https://127.0.0.1:${port}`;
const text = (page, t) => page.locator('[data-kind=text]:visible', { hasText: new RegExp('^' + t + '$') });
const button = (page, t) => page.locator('[data-kind=button]:visible', { hasText: new RegExp('^' + t + '$') });
const inTree = (page, t) => page.locator('.treeview [data-kind=text]', { hasText: new RegExp('^' + t + '$') });
const dialog = (page) => page.locator('[data-kind=dialog]:not([hidden])').first();
const reloadWord = 'Your session ended when the page was reloaded. Please log in again.';

async function logIn(ctx, name, pw, wantWord = false) {
  const p = await ctx.newPage();
  await p.goto(origin + '/admin');
  await p.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  await dialog(p).waitFor();
  check(await dialog(p).getByText(reloadWord).count() === (wantWord ? 1 : 0),
        `${name}: a first log-in ${wantWord ? 'says' : 'does not say'} that a reload ended the session`);
  await logInOn(p, name, pw);
  return p;
}
async function logInOn(p, name, pw) {
  const login = dialog(p);
  await login.locator('input').nth(0).fill(name);
  await login.locator('input').nth(1).fill(pw);
  await login.locator('input').nth(1).press('Enter');
  await text(p, `Logout \\(${name}\\)`).waitFor();
}
// Whether the locator shows within the time, without a step on that page.
async function shows(locator, ms = 15000) {
  return locator.first().waitFor({ timeout: ms }).then(() => true, () => false);
}
async function gone(locator, ms = 15000) {
  return locator.first().waitFor({ state: 'detached', timeout: ms }).then(() => true, () => false);
}
// Runs a folder menu's item on a tree node and answers its name question (or its question).
async function folderMenu(page, node, item, name) {
  const entry = page.locator('[data-kind=menuitem]:visible', { hasText: new RegExp('^' + item + '$') });
  // The tree builds a folder's nodes again when its profiles or groups change, in every
  // console that shows it: a right-click that reached a node just replaced opens no menu, and
  // is made again on the node shown.
  for (let attempt = 1; ; ++attempt) {
    await inTree(page, node).first().click({ button: 'right' });
    if (await shows(entry, 10000) || attempt === 3) break;
    console.log(`note: no menu after a right-click on ${node}; once more`);
  }
  await entry.click();
  const ask = dialog(page);
  await ask.waitFor();
  if (name !== undefined) {
    await ask.locator('input').fill(name);
    await ask.locator('input').press('Enter');
  } else {
    await button(ask, 'Ok').click();
  }
  await ask.waitFor({ state: 'detached' }).catch(() => {});
}

// The banner in place with the page area scrolled to its end: the document does not scroll,
// the banner's box is where it was and nothing of the page lies under it; the banner's parts
// and the page area lie inside the window.
async function bannerStays(page, what) {
  const before = await page.evaluate(() => {
    const h = document.querySelector('.maindiv > .header');
    const r = h.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: r.height };
  });
  const area = await page.locator('.viewholder').boundingBox();
  await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
  for (let i = 0; i < 10; ++i) await page.mouse.wheel(0, 800);
  await page.keyboard.press('End').catch(() => {});
  await page.evaluate(() => { const v = document.querySelector('.viewholder'); v.scrollTop = v.scrollHeight; window.scrollTo(0, 100000); });
  await page.waitForTimeout(300);
  const after = await page.evaluate(() => {
    const h = document.querySelector('.maindiv > .header');
    const r = h.getBoundingClientRect();
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollTop !== 0 || window.scrollY !== 0) out.push(`the document scrolled by ${doc.scrollTop} px`);
    const v = document.querySelector('.viewholder').getBoundingClientRect();
    if (v.top < r.bottom - 0.5) out.push(`the page area starts ${Math.round(r.bottom - v.top)} px under the banner`);
    if (v.bottom > window.innerHeight + 0.5) out.push(`the page area ends ${Math.round(v.bottom - window.innerHeight)} px below the window`);
    // What lies at the banner's points is the banner's own.
    for (let x = 5; x < window.innerWidth; x += 60)
      for (const y of [r.top + 2, (r.top + r.bottom) / 2, r.bottom - 2]) {
        const e = document.elementFromPoint(x, y);
        if (e && !h.contains(e)) out.push(`at ${x},${Math.round(y)} the banner is covered by ${e.tagName} ${(e.textContent || '').trim().slice(0, 20)}`);
      }
    // The page's texts read whole: no field, list or button lies over a text's letters.
    const controls = [...document.querySelectorAll('.viewholder input:not([type=hidden]):not([type=file]), .viewholder select, .viewholder textarea, .viewholder button')]
      .map((c) => c.getBoundingClientRect()).filter((b) => b.width > 0 && b.height > 0);
    for (const t of document.querySelectorAll('.viewholder [data-kind=text]')) {
      if (t.offsetParent === null || !t.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(t);
      const b = range.getBoundingClientRect();
      for (const c of controls) {
        const w = Math.min(b.right, c.right) - Math.max(b.left, c.left), hh = Math.min(b.bottom, c.bottom) - Math.max(b.top, c.top);
        if (w > 2 && hh > 2) { out.push(`"${t.textContent.trim().slice(0, 20)}" lies under a control`); break; }
      }
    }
    for (const e of h.querySelectorAll('img, [data-kind=text], a')) {
      const b = e.getBoundingClientRect();
      if (b.width === 0) continue;
      if (b.right > window.innerWidth + 0.5 || b.left < -0.5) out.push(`the banner's ${e.tagName} "${(e.textContent || '').trim()}" is cut off`);
    }
    return { top: r.top, height: r.height, out: out.slice(0, 6) };
  });
  check(after.top === before.top && after.height === before.height && after.out.length === 0,
        `${what}: the banner stays in place, the page scrolls below it` +
        (after.out.length ? ' (' + after.out.join('; ') + ')' : '') +
        (after.top !== before.top ? ` (it moved from ${before.top} to ${after.top})` : ''));
}

// The Statistics page's rows of the period shown: caption -> value.
async function statRows(page, index) {
  const period = page.locator('.statistics select:visible').first();
  await period.selectOption({ index });
  await button(page, 'Refresh').click();
  await page.waitForTimeout(700);
  return page.evaluate(() => {
    // Each panel's captions and values, row by row.
    const rows = {};
    for (const panel of document.querySelectorAll('.statistics .panel')) {
      const title = (panel.querySelector('.panel-title') || {}).textContent || '';
      const captions = [...panel.querySelectorAll('.stat-caption')];
      const values = [...panel.querySelectorAll('.stat-value')];
      values.forEach((v, i) => {
        if (v.offsetParent !== null && captions[i]) rows[`${title}/${captions[i].textContent.trim()}`] = v.textContent.trim();
      });
    }
    return rows;
  });
}

try {
  const a = await logIn(context, user, password);
  const other = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const b = await logIn(other, user2, password2);

  // A second tab of the same browser that never logged in: its reload says nothing of an
  // ended session.
  {
    const tab = await context.newPage();
    await tab.goto(origin + '/admin');
    await tab.waitForFunction(() => window.Wt && window.Wt.state === 'live');
    await dialog(tab).waitFor();
    await tab.reload();
    await tab.waitForFunction(() => window.Wt && window.Wt.state === 'live');
    await dialog(tab).waitFor();
    check(await dialog(tab).getByText(reloadWord).count() === 0,
          'the reload of a page that never logged in says nothing of an ended session');
    await tab.close();
  }

  // Two administrators: what one makes, renames and removes shows in the other's tree.
  await folderMenu(a, 'Profiles', 'Create profile', 'Pushed one');
  check(await shows(inTree(b, 'Pushed one')), 'a profile made in one console shows in the other\'s tree');
  await text(b, 'Profiles').first().click();
  check(await shows(b.locator('.viewholder .Wt-iv-row', { hasText: 'Pushed one' })), 'and on its Profiles page');
  await folderMenu(a, 'Pushed one', 'Rename profile', 'Pushed two');
  check(await shows(inTree(b, 'Pushed two')) && await gone(inTree(b, 'Pushed one')),
        'a renamed profile shows by its new name in the other\'s tree');
  check(await shows(b.locator('.viewholder .Wt-iv-row', { hasText: 'Pushed two' })), 'and on its open Profiles page');
  await folderMenu(a, 'Pushed two', 'Remove profile');
  check(await gone(inTree(b, 'Pushed two')), 'a removed profile leaves the other\'s tree');
  await text(b, 'Notifications').first().click();
  await folderMenu(a, 'Groups', 'Create group', 'Pushed group');
  check(await shows(inTree(a, 'Pushed group')), 'a group made in the first console');
  check(await shows(inTree(b, 'Pushed group')), 'a group made in one console shows in the other\'s tree');
  check(await b.getByText('Notification type', { exact: true }).count() > 0, 'the other\'s page stays as it was');
  await folderMenu(a, 'Pushed group', 'Remove group');
  check(await gone(inTree(b, 'Pushed group')), 'a removed group leaves the other\'s tree');

  // A reload of a logged-in page: the log-in asks again and says why.
  await b.reload();
  await b.waitForFunction(() => window.Wt && window.Wt.state === 'live');
  await dialog(b).waitFor();
  check(await dialog(b).getByText(reloadWord).count() === 1, 'a reload says: ' + reloadWord);
  await logInOn(b, user2, password2);
  check(await text(b, 'Statistics').count() > 0, 'and the log-in after it opens the console');
  await other.close();

  // The banner with long pages scrolled to their ends, in two window sizes.
  for (const [w, h] of [[1440, 900], [1024, 700]]) {
    await a.setViewportSize({ width: w, height: h });
    for (const node of ['Notifications', 'Scanning', 'Statistics']) {
      await text(a, node).first().click();
      await a.waitForTimeout(700);
      await bannerStays(a, `${node} at ${w}x${h}`);
      await a.screenshot({ path: path.join(work, `banner_${node.toLowerCase()}_${w}.png`) });
    }
  }
  await a.setViewportSize({ width: 1440, height: 900 });

  // The store restarts (its start/stop manager starts it again a few seconds later) while a
  // page is opened: the page says so in words, shows no store code, and reads itself again
  // once the store answers, with no click.
  await text(a, 'Statistics').first().click();
  await a.waitForTimeout(500);
  execSync("./net stop 'Vexlor KVD'", { cwd: installDir, stdio: 'ignore' });
  await text(a, 'Antispam').first().click();
  const away = a.getByText('the settings store is not reachable', { exact: false });
  check(await shows(away, 10000), 'a page opened while the store restarts says the store is not reachable');
  const raw = await a.evaluate(() => document.body.innerText.match(/RC\s*=\s*\d+|\(code \d+\)/g));
  check(!raw, 'no store code on the page' + (raw ? ': ' + raw.join(', ') : ''));
  await a.screenshot({ path: path.join(work, 'store_away.png') });
  const save = button(a, 'Save').first();
  let back = false;
  for (let i = 0; i < 90 && !back; ++i) {
    await a.waitForTimeout(1000);
    back = await away.count() === 0 && await save.count() > 0 && await save.isEnabled() &&
      await a.getByText('Enable antispam', { exact: true }).count() > 0;
  }
  check(back, 'the page reads the store again by itself once it is back');

  // Right after the store's restart the road may not have a mail checked yet: it answers 451
  // (a sender tries again later, as here), or, when the check of a part fails, it delivers the
  // mail with a notice ("NAME_unchecked.txt") in that part's place, and no object is counted
  // as infected. A mail with a clean attachment goes through first, until the next hop gets
  // its part as it was sent: from then on the road has the parts checked.
  const mail = async (subject, attachment) => {
    let r, tries = 0;
    for (const end = Date.now() + 180000; ; await a.waitForTimeout(1000)) {
      r = spawnSync('swaks', ['--server', `127.0.0.1:${smtpPort}`, '--from', 'bob@example.com', '--to',
                              'alice@example.com', '--header', `Subject: ${subject}`, '--attach', '@' + attachment,
                              '--timeout', '120'], { encoding: 'utf8' });
      ++tries;
      if (r.status === 0 || !/<\*\* 451 /.test(r.stdout || '') || Date.now() > end) break;
    }
    if (tries > 1) console.log(`note: "${subject}" was answered 451 ${tries - 1} times before the road took it`);
    if (r.status !== 0)
      return { error: `exit ${r.status}: ` + (String(r.stdout || '') + String(r.stderr || '')).split('\n').slice(-12).join(' | ') };
    // The copy the next hop got (it is written by the time the road has its answer, or soon after).
    for (const end = Date.now() + 10000; Date.now() < end; await a.waitForTimeout(200)) {
      for (const f of fs.readdirSync(sinkDir)) {
        const body = fs.readFileSync(path.join(sinkDir, f), 'latin1');
        if (new RegExp(`^Subject: ${subject}\r?$`, 'm').test(body)) return { unchecked: body.includes('_unchecked.txt') };
      }
    }
    return { error: 'the next hop has no copy of "' + subject + '"' };
  };
  const clean = path.join(work, 'clean.txt');
  fs.writeFileSync(clean, 'a clean attachment\r\n');
  let checked = false;
  for (let i = 0, end = Date.now() + 180000; !checked && Date.now() < end; ++i) {
    const got = await mail(`checked ${i}`, clean);
    checked = !got.error && !got.unchecked;
    if (!checked) {
      console.log(`note: "checked ${i}": ` + (got.error || 'its part came as a notice, unchecked'));
      await a.waitForTimeout(1000);
    }
  }
  check(checked, 'the SMTP road checks the parts of a mail again after the store restarted');

  // Statistics: mails through the SMTP road are counted in Total at the next refreshes.
  await text(a, 'Statistics').first().click();
  await a.locator('.statistics select:visible').first().waitFor();
  const base = await statRows(a, 0);
  check(Object.keys(base).length >= 9, `the Total rows read: ${Object.keys(base).length}`);
  // An infected part may still be taken out as unchecked for a few seconds more (with no
  // incident and no quarantined copy) while a clean one passes checked: such a mail is sent
  // again, as a sender would.
  for (let i = 0; i < 2; ++i) {
    let got, attempt = 0;
    for (const end = Date.now() + 180000; ; ++attempt, await a.waitForTimeout(1000)) {
      got = await mail(`counted ${i}` + (attempt ? ` again ${attempt}` : ''), eicar);
      if (got.error || !got.unchecked || Date.now() > end) break;
    }
    if (attempt) console.log(`note: mail ${i} with the EICAR file came unchecked ${attempt} times before it was checked`);
    check(!got.error && !got.unchecked, `mail ${i} with the EICAR file through the SMTP road, checked` +
          (got.error ? ': ' + got.error : got.unchecked ? ': its part came as a notice, unchecked' : ''));
  }
  // A counter with no value yet has counted nothing.
  const num = (x) => (/^\d+$/.test(x || '') ? Number(x) : 0);
  let moved = [];
  // Each row moves at its own report: wait for the infected count, not for the first row.
  const infected = () => moved.some((k) => /Infected/.test(k));
  for (let round = 0; round < 30 && !infected(); ++round) {
    const total = await statRows(a, 0);
    moved = Object.keys(total).filter((k) => num(total[k]) > num(base[k]));
    if (!infected()) await a.waitForTimeout(1000);
  }
  check(infected(), 'the mails are counted in Total: ' + moved.join(', ') +
        (moved.length ? '' : ' (' + JSON.stringify(base).slice(0, 300) + ')'));
  await a.screenshot({ path: path.join(work, 'statistics_moved.png') });

  // The Statistics page opened while the store is stopped says so, and reads its counters
  // again by itself once the store is started again and answers (no Refresh).
  await text(a, 'Notifications').first().click();
  await a.waitForTimeout(500);
  execSync("./net stop 'Vexlor KVD'", { cwd: installDir, stdio: 'ignore' });
  await text(a, 'Statistics').first().click();
  check(await shows(away, 10000), 'the Statistics page opened while the store is stopped says the store is not reachable');
  // The store is started again by hand (its start/stop manager may have done so already).
  try {
    execSync("./net start 'Vexlor KVD'", { cwd: installDir, stdio: 'pipe' });
  } catch (e) {
    console.log('net start: ' + String(e.stdout || '') + String(e.stderr || ''));
  }
  const counted = async () => {
    const values = await a.locator('.statistics .stat-value:visible').allTextContents();
    return values.length > 0 && values.every((v) => /^\d+$/.test(v.trim()) || v.trim() === 'no value yet');
  };
  let read = false;
  for (let i = 0; i < 90 && !read; ++i) {
    await a.waitForTimeout(1000);
    read = await away.count() === 0 && await counted();
  }
  check(read, 'the Statistics page reads its counters again by itself once the store is back' +
        (read ? '' : ': ' + (await a.locator('.statistics .stat-value:visible').allTextContents()).slice(0, 6).join(',') +
         ' / ' + (await away.count())));
} catch (e) {
  check(false, e.message);
} finally {
  await browser.close();
}
console.log(`${failures() === 0 ? 'passed' : 'failed'}: ${failures()} failures`);
process.exit(failures() ? 1 : 0);
