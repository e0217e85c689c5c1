// The peer: the same four views read with Playwright's ordinary API, from a
// Chromium that Playwright starts itself (the Debian one, the same flags).
//
//   node peer.mjs --url URL --title TITLE [--runs N] [--warmup W] [--out DIR]
//
// TITLE is the window title that heads txt and src1, as in the window. Prints
// one JSON line with the time of each timed cycle; DIR gets the last cycle's
// views (src2 is page.content(), the serialised document, not the served
// source: Playwright has no way to read that back from a loaded page).
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';
import { measure, options } from './views.mjs';

const o = options('peer.mjs');
const executablePath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find(existsSync);
const args = ['--no-first-run', '--no-default-browser-check', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--start-maximized'];
if (process.getuid() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath, headless: false, args });
try {
  const context = await browser.newContext({ viewport: null });
  const page = await context.newPage();
  await page.goto(o.url, { waitUntil: 'load' });
  await measure(page, o);
} finally {
  await browser.close();
}
