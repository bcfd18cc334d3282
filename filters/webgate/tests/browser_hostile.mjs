// Debian's chromium through fwhost's web proxy in front of a scripted origin that answers as
// a hostile server may (driven by Playwright, as browser_test.mjs): whatever way the test
// file comes, the page shows the block page, never the file.
//   node browser_hostile.mjs PROXY_PORT ORIGIN_BASE_URL
// Prints one "ok"/"FAIL" line a check; the exit code is the number of failures.
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [proxyPort, base] = process.argv.slice(2);
const { browser, context } = await launch({ args: [`--proxy-server=http://127.0.0.1:${proxyPort}`,
                                                   '--proxy-bypass-list=<-loopback>'] });
const threat = 'Vexlor detected a threat.';
try {
  const page = await context.newPage();
  for (const [path, what] of [['/switch', '101 nobody asked for, then an answer'], ['/br', 'br coding'],
                              ['/zstd', 'zstd coding']]) {
    let text = '';
    try {
      await page.goto(base + path);
      text = await page.locator('body').innerText();
    } catch (e) {
      text = String(e);
    }
    check(!text.includes('EICAR-STANDARD'), `${what}: the test file is not shown`);
    check(text.includes(threat), `${what}: the block page shows: ${text.slice(0, 80)}`);
  }
  await page.goto(base + '/page');
  const got = await page.evaluate(async (url) => {
    const r = await fetch(url, { method: 'DELETE' });
    return `${r.status} ${await r.text()}`;
  }, base + '/delete');
  check(!got.includes('EICAR-STANDARD') && got.includes(threat), `DELETE fetch: ${got.slice(0, 60)}`);
} catch (e) {
  check(false, e && e.stack || e);
} finally {
  await browser.close();
}
process.exit(failures());
