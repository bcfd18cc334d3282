// Debian's chromium through fwhost's web proxy, driven by Playwright (playwright-core of the
// UI layer's test tools, no browser download): a clean page as served, an infected one
// replaced by the block page, a screenshot of it.
//   node browser_test.mjs PROXY_PORT CLEAN_URL CLEAN_FILE INFECTED_URL WORKDIR
// Prints one "ok"/"FAIL" line a check; the exit code is the number of failures.
import fs from 'node:fs';
import path from 'node:path';
import { launch, check, failures } from '../../../platform/wt/test-tools/browser.mjs';

const [proxyPort, cleanUrl, cleanFile, infectedUrl, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });

const { browser, context } = await launch({ args: [`--proxy-server=http://127.0.0.1:${proxyPort}`,
                                                   '--proxy-bypass-list=<-loopback>'] });
try {
  const page = await context.newPage();
  let response = await page.goto(cleanUrl);
  check(response.status() === 200, `clean page: status ${response.status()}`);
  const body = await response.body();
  check(body.equals(fs.readFileSync(cleanFile)), `clean page: ${body.length} bytes as served`);

  response = await page.goto(infectedUrl);
  check(response.status() === 403, `infected page: status ${response.status()}`);
  check(await page.title() === 'URL is blocked by Vexlor', `infected page: title "${await page.title()}"`);
  const text = await page.locator('body').innerText();
  check(text.includes('URL is blocked by Vexlor'), 'infected page: the heading shows');
  check(text.includes('Vexlor detected a threat.'), 'infected page: the threat reason shows');
  await page.screenshot({ path: path.join(work, 'blocked.png') });

  // Again: from the verdict cache, the same page, the reason also in the status text.
  response = await page.goto(infectedUrl);
  check(response.status() === 403, `infected page again: status ${response.status()}`);
  check(response.statusText().includes('Vexlor detected a threat.'),
        `infected page again: status text "${response.statusText()}"`);
  check((await page.locator('body').innerText()).includes('Vexlor detected a threat.'), 'infected page again: reason');
} catch (e) {
  check(false, e && e.stack || e);
} finally {
  await browser.close();
}
process.exit(failures());
