// A page switch of the wizard in chromium (the click on the licence link or its OK, to the
// other page drawn) against a fresh load of the same page from the same server (reload, to
// the start page drawn), interleaved in one run on the browser test's wizard host.
//   node bench/wizard/page_switch_bench.mjs BUILD/bin/instwizard_browser_host [rounds, default 30]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch } from '../../platform/wt/test-tools/browser.mjs';

const [hostBin, roundsArg] = process.argv.slice(2);
const rounds = Number(roundsArg || 30);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vxl-page-switch-'));
const urlFile = path.join(work, 'url');
const host = spawn(hostBin, [urlFile], { stdio: ['ignore', 'ignore', 'inherit'] });
let address = '';
for (let i = 0; i < 400 && !address; ++i) {
  await new Promise((r) => setTimeout(r, 50));
  if (fs.existsSync(urlFile)) address = fs.readFileSync(urlFile, 'utf8').trim();
}
if (!address) throw new Error('wizard host did not start');

const shown = (id) => { const e = document.getElementById(id); return !!e && e.offsetParent !== null; };
const { browser, context } = await launch();
const switches = [], loads = [];
try {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForFunction(shown, '01_start', { polling: 'raf', timeout: 20000 });
  const clickTo = async (button, id) => {
    const t0 = performance.now();
    await page.evaluate((b) => document.getElementById(b).click(), button);
    await page.waitForFunction(shown, id, { polling: 'raf', timeout: 20000 });
    return performance.now() - t0;
  };
  for (let i = 0; i < rounds; ++i) {
    switches.push(await clickTo('license_link', '02_license'));
    switches.push(await clickTo('license-ok-button', '01_start'));
    const t0 = performance.now();
    await page.reload();
    await page.waitForFunction(shown, '01_start', { polling: 'raf', timeout: 20000 });
    loads.push(performance.now() - t0);
  }
} finally {
  await browser.close();
  host.kill('SIGKILL');
  fs.rmSync(work, { recursive: true, force: true });
}
const pct = (a, p) => { const s = [...a].sort((x, y) => x - y); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
const f = (v) => v.toFixed(1);
console.log(`page switch (click to drawn): p50 ${f(pct(switches, 0.5))} ms, p90 ${f(pct(switches, 0.9))} ms (${switches.length})`);
console.log(`load of the same page (reload to drawn): p50 ${f(pct(loads, 0.5))} ms, p90 ${f(pct(loads, 0.9))} ms (${loads.length})`);
console.log(`ratio (p50): ${(pct(switches, 0.5) / pct(loads, 0.5)).toFixed(2)}`);
