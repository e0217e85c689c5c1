// The Firefox peer: the same four views read the same way as peer.mjs, with
// Puppeteer over WebDriver BiDi, from a Firefox that Puppeteer starts itself
// (the Debian firefox-esr) on a fresh profile of its own.
//
//   node peer-firefox.mjs --url URL --title TITLE [--runs N] [--warmup W] [--out DIR]
//
// The command line, the JSON line and the views in DIR are peer.mjs's. src2 is
// page.content(), the serialised document, as there. The profile and the
// browser's HOME are one temporary folder (under TMPDIR), removed at exit.
// TARNWICK_FIREFOX names another Firefox binary.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
try {
  const [page] = await browser.pages();
  await page.goto(o.url, { waitUntil: 'load' });
  await measure(page, o);
} finally {
  await browser.close();
}
