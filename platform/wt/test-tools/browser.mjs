// What the browser test scripts share: playwright-core from this folder (installed by
// `npm ci` the first time), Debian's chromium found on PATH (or $CHROMIUM), started headless
// with the flags every script uses, and the "ok"/"FAIL" lines with their failure count.
//   import { launch, check, failures } from '<relative path>/platform/wt/test-tools/browser.mjs';
//   const { browser, context } = await launch({ crt, args, context: { acceptDownloads: true } });
// crt: a PEM certificate chromium trusts by its key's hash (as the machine's browsers are
// told to); args: flags added to the common ones; context: the options of the first context,
// or false for none (context is then null).
import { execSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import url from 'node:url';

const tools = path.dirname(url.fileURLToPath(import.meta.url));
// Scripts started side by side install once: the others wait on the lock, then find it there.
if (!fs.existsSync(path.join(tools, 'node_modules', 'playwright-core'))) {
  execSync("flock .install.lock sh -c 'test -d node_modules/playwright-core || npm ci --no-audit --no-fund'",
           { cwd: tools, stdio: 'inherit' });
}
const require = createRequire(path.join(tools, 'package.json'));
export const { chromium } = require('playwright-core');

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH (set CHROMIUM)');
}

// The base64 SHA-256 of a certificate's public key (its SPKI), as chromium's pin list takes it.
export function spkiPin(crt) {
  return execSync(`openssl x509 -in '${crt}' -pubkey -noout | openssl pkey -pubin -outform der | ` +
                  `openssl dgst -sha256 -binary | base64`).toString().trim();
}

export async function launch({ crt, args = [], context = {} } = {}) {
  const flags = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync'];
  if (crt) flags.push(`--ignore-certificate-errors-spki-list=${spkiPin(crt)}`);
  flags.push(...args);
  if (process.getuid?.() === 0) flags.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: findChromium(), args: flags });
  return { browser, context: context === false ? null : await browser.newContext(context) };
}

let failed = 0;
export function check(cond, what) {
  if (cond) console.log('ok   ' + what);
  else { console.log('FAIL ' + what); failed++; }
}
export function failures() {
  return failed;
}
