// The Firefox peer: the same four views read the same way as peer.mjs, with
// Puppeteer over WebDriver BiDi, from a Firefox that Puppeteer starts itself
// (the Debian firefox-esr) on a fresh profile of its own.
//
//   node peer-firefox.mjs --url URL --title TITLE [--runs N] [--warmup W] [--out DIR] [--fresh N]
//
// The command line, the JSON line and the views in DIR are peer.mjs's; with
// --fresh N a second JSON line gives N fresh captures' times. src2 is
// page.content(), the serialised document, as there. The profile and the
// browser's HOME are one temporary folder (under TMPDIR), removed at exit.
// TARNWICK_FIREFOX names another Firefox binary.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { measure, options } from './views.mjs';

const o = options('peer-firefox.mjs');
const scratch = mkdtempSync(join(tmpdir(), 'tarnwick-peer-firefox-'));
// Also on the way out of a failed launch or a signal: the browser is gone by then.
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
const browser = await puppeteer.launch({
  browser: 'firefox',
  executablePath: process.env.TARNWICK_FIREFOX || '/usr/bin/firefox-esr',
  headless: false,
  userDataDir: join(scratch, 'profile'),
  // The window's own size, as the Chromium peer's maximised window has.
  defaultViewport: null,
  args: ['--width=1280', '--height=1024'],
  env: { ...process.env, HOME: scratch },
});
let fresh = null;
try {
  const [page] = await browser.pages();
  await page.goto(o.url, { waitUntil: 'load' });
  await measure(page, o);
  if (o.fresh) fresh = await freshCaptures(Number(o.fresh), await page.title());
} finally {
  if (fresh) browser.process()?.kill();
  else await browser.close();
}
if (fresh) console.log(JSON.stringify({ fresh }));

// With --fresh N: N whole processes (peer-firefox-capture.mjs), each timed
// from its start to its exit as the benchmark times ours, after one to warm
// up; this one lets go of its session first, since Firefox grants one at a
// time. The last one's views go to OUT/fresh.
async function freshCaptures(runs, pageTitle) {
  const endpoint = browser.wsEndpoint();
  await browser.disconnect();
  const out = join(o.out || scratch, 'fresh');
  mkdirSync(out, { recursive: true });
  const argv = [join(dirname(fileURLToPath(import.meta.url)), 'peer-firefox-capture.mjs'), '--endpoint', endpoint, '--title', o.title,
    '--page-title', pageTitle, '--out', out];
  const ms = [];
  for (let run = 0; run <= runs; ++run) {
    const start = performance.now();
    const r = spawnSync(process.execPath, argv, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 120000 });
    const took = performance.now() - start;
    if (r.status !== 0) throw new Error(`peer-firefox-capture.mjs: exit ${r.status}: ${r.stderr}`);
    if (run > 0) ms.push(took);
  }
  return ms;
}
