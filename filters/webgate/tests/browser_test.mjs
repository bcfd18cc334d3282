// Debian's chromium through fwhost's web proxy, driven by Playwright (playwright-core of the
// UI layer's test tools, no browser download): a clean page as served, an infected one
// replaced by the block page, a screenshot of it.
//   node browser_test.mjs PROXY_PORT CLEAN_URL CLEAN_FILE INFECTED_URL WORKDIR
// Prints one "ok"/"FAIL" line a check; the exit code is the number of failures.
import { execSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';

const here = path.dirname(url.fileURLToPath(import.meta.url));
const tools = path.join(here, '..', '..', '..', 'platform', 'wt', 'test-tools');
if (!fs.existsSync(path.join(tools, 'node_modules', 'playwright-core'))) {
  execSync('npm ci --no-audit --no-fund', { cwd: tools, stdio: 'inherit' });
}
const require = createRequire(path.join(tools, 'package.json'));
const { chromium } = require('playwright-core');

const [proxyPort, cleanUrl, cleanFile, infectedUrl, work] = process.argv.slice(2);
fs.mkdirSync(work, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', `--proxy-server=http://127.0.0.1:${proxyPort}`,
              '--proxy-bypass-list=<-loopback>'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
let failed = 0;
function check(cond, what) {
  if (cond) console.log('ok   ' + what);
  else { console.log('FAIL ' + what); failed++; }
}
const browser = await chromium.launch({ executablePath: findChromium(), args });
try {
  const page = await (await browser.newContext()).newPage();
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
  console.log('FAIL ' + (e && e.stack || e));
  failed++;
} finally {
  await browser.close();
}
process.exit(failed);
