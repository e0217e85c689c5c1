// The Firefox peer's fresh capture: a whole process that connects to a
// running Firefox over WebDriver BiDi, finds the page by its title, reads the
// four views once as peer.mjs does, writes them and leaves, as
// `tarnwick-capture --all` does against our host.
//
//   node peer-firefox-capture.mjs --endpoint WS --title TITLE --page-title DOCTITLE --out DIR
//
// Exits 1 when no page has the title.
import { writeFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';
import { cycle } from './views.mjs';

const o = {};
const argv = process.argv.slice(2);
for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
const browser = await puppeteer.connect({ browserWSEndpoint: o.endpoint, protocol: 'webDriverBiDi' });
try {
  let found = null;
  for (const page of await browser.pages()) {
    if ((await page.title()) === o['page-title']) {
      found = page;
      break;
    }
  }
  if (!found) {
    console.error(`no page titled ${o['page-title']}`);
    process.exitCode = 1;
  } else {
    const views = await cycle(found, o.title);
    for (const [name, text] of Object.entries(views)) writeFileSync(`${o.out}/${name}`, text);
  }
} finally {
  await browser.disconnect();
}
