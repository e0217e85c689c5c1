// What both peers share: the command line, the four views read from a page
// in one cycle, and the timed loop. Playwright's and Puppeteer's pages and
// frames answer the same calls used here (frames(), mainFrame(),
// childFrames(), url(), evaluate(), content()), so the two peers read the
// views the same way and differ only in the browser they start.
import { writeFileSync } from 'node:fs';

const SEPARATOR = '\r\n*--------------------------------------------------------------------------*\r\n';

export function options(program) {
  const o = { runs: 10, warmup: 2 };
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) o[argv[i].replace(/^--/, '')] = argv[i + 1];
  if (!o.url || !o.title) {
    console.error(`usage: node ${program} --url URL --title TITLE [--runs N] [--warmup W] [--out DIR]`);
    process.exit(2);
  }
  return o;
}

// In each frame: the body's outer text and inner markup, and the address of
// the owner of each of window.frames in index order, the order the window
// walks frames in.
function readFrame() {
  const body = document.body;
  const owners = Array.from(document.querySelectorAll('iframe, frame, object, embed'));
  const kids = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    const owner = owners.find((o) => { try { return o.contentWindow === w; } catch (e) { return false; } });
    kids.push(owner ? (owner.src || owner.data || null) : null);
  }
  return [body ? body.outerText : null, body ? body.innerHTML : null, kids];
}

export async function cycle(page, title) {
  const frames = page.frames();
  const [reads, content, root] = await Promise.all([
    Promise.all(frames.map((f) => f.evaluate(readFrame).catch(() => null))),
    page.content(),
    page.evaluate(() => document.documentElement.outerHTML),
  ]);
  const readOf = new Map(frames.map((f, i) => [f, reads[i]]));
  const walk = (frame, which) => {
    const read = readOf.get(frame);
    if (!read) return '';
    let out = read[which] === null ? '' : SEPARATOR + read[which];
    const children = frame.childFrames();
    const used = new Set();
    for (const kid of read[2]) {
      const child = children.find((c) => !used.has(c) && c.url() === kid);
      if (!child) continue;
      used.add(child);
      out += SEPARATOR + walk(child, which);
    }
    return out;
  };
  const main = page.mainFrame();
  return {
    txt: `${title}\r\n${walk(main, 0)}`,
    src1: `${title}\r\n${walk(main, 1)}`,
    src2: content,
    src3: root,
  };
}

// Times W warm-up and N timed cycles on a loaded page, writes the last
// cycle's views to DIR and prints the one JSON line.
export async function measure(page, o) {
  const ms = [];
  let views;
  for (let run = 0; run < Number(o.warmup) + Number(o.runs); ++run) {
    const start = performance.now();
    views = await cycle(page, o.title);
    const took = performance.now() - start;
    if (run >= Number(o.warmup)) ms.push(took);
  }
  if (o.out) for (const [name, text] of Object.entries(views)) writeFileSync(`${o.out}/${name}`, text);
  console.log(JSON.stringify({ ms, frames: page.frames().length }));
}
