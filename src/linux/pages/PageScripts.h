// The scripts that run in our isolated world of a page, and the globals they
// keep there. This is the one contract between the reads in C++ and the page
// side: a name here is used by the reads, nowhere else. In a script, STAMP()
// stands for a call of kTreeStamp, PARTS() for one of kParts, CHANGE(a, b)
// for one of kChange, DIFFER(a, b) for one of kDiffer and VIEWS_OF(reader)
// for one of kViewsOf (WithStamp puts them in before it is sent).
//
//   global (in our world only)   kept by           holds
//   tarnwickKept                 kKeepAll          element lists, by key, until a reader lets go
//   tarnwickTree                kTreeStamp        the mutation watch: a stamp that changes with the tree
//   tarnwickAhead                kMarkAhead        by reader, the stamp the views it read ahead had
//   tarnwickReaders                kViewsOf          by reader, per view read: the token it was handed with,
//                                                  its stamp (markup) and the view (its text or pieces)
//   tarnwickFrameMarks           kFrameMarks       a mark per frame window, stable across its navigations
//   tarnwickPieces               kParts            the markup of nodes, kept until a mutation lands in them
//   tarnwickSlices               kReadSliced       long strings while their slices are read (64 at most)
//   tarnwickHeld                 kHoldAndCall      our functions, by the hash of their text, once sent
//
// A global whose shape changes takes a new name: a browser outlives our
// programs, and another build of ours may read in the same world.
#pragma once

namespace live::scripts {

inline constexpr char kWorldName[] = "tarnwick";

// A string computed in the document, as JSON can carry it: JSON cannot carry
// a lone surrogate, so each one crosses as U+FFFD with its position and value
// beside the text.
inline constexpr char kEncodeString[] = R"((text) => {
  // isWellFormed scans a megabyte in about a millisecond, the pattern in ten.
  const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;
  if (text.isWellFormed ? text.isWellFormed() : !lone.test(text)) return text;
  const fix = [];
  return {text: text.replace(lone, (m, at) => { fix.push(at, m.charCodeAt(0)); return '\ufffd'; }), fix};
})";

// Every element of the document kept in our world (which page scripts cannot
// reach) under a key, until the reader lets go; their tag names come along
// as one string, joined by spaces, which no element's name can hold (a
// hundred thousand strings of their own take the reader ten times as long),
// and the markup of the root elements (tag "html" in any ASCII case), which
// is what a reader of the whole list goes on to read. The list a reader who
// keeps views (reader not null) read before under the token known is
// {same: token} while the tree keeps its stamp: nothing is kept then, as the
// reader has its copy. When only markup changed (no element came or went),
// no list is kept and no names come (key and names null): the reader's list
// is still the document's; each root's markup then comes as its change
// against the reader's copy ({at, remove, value}).
inline constexpr char kKeepAll[] = R"((read, key, reader, known) => {
  const mine = reader === null ? null : VIEWS_OF(reader);
  const last = mine && mine.get('all');
  const base = last && last.token === known ? last : null;
  const stamp = STAMP();
  if (base && stamp > 0 && base.stamp === stamp) return {same: known};
  const kept = globalThis.tarnwickKept || (globalThis.tarnwickKept = {next: 0, lists: new Map()});
  if (key === undefined) key = kept.next++;
  const parts = mine ? PARTS() : null;
  const markup = (e) => (parts && e === document.documentElement ? parts.pieces('root') : null) || '' + e.outerHTML;
  const texts = new Map();
  const hand = (e, i) => {
    const view = markup(e);
    texts.set(i, view);
    const was = base && base.texts ? base.texts.get(i) : undefined;
    if (was === undefined || !parts) return read(typeof view === 'string' ? view : view.join(''), 'r' + key + '.' + i);
    const c = DIFFER(was, view) || {at: 0, remove: 0, insert: ''};
    return {at: c.at, remove: c.remove, value: read(c.insert, 'r' + key + '.' + i)};
  };
  const roots = [];
  let value;
  if (base && base.texts && parts && base.elements === parts.elements) {
    const live = document.getElementsByTagName('*');
    for (const i of base.texts.keys()) roots.push(i, hand(live[i], i));
    value = [null, null, roots];
  } else {
    const all = Array.from(document.getElementsByTagName('*'));
    kept.lists.set(key, all);
    all.forEach((e, i) => { if (/^html$/i.test(e.tagName)) roots.push(i, hand(e, i)); });
    value = [key, all.map((e) => e.tagName).join(' '), roots];
  }
  const token = mine ? globalThis.tarnwickReaders.next++ : 0;
  if (mine) mine.set('all', {token, stamp, elements: parts ? parts.elements : -1, texts: parts ? texts : null});
  return {token, value, base: base ? known : 0};
})";

// The markup of a document kept in parts: the serialisation of each node,
// made when first asked for and kept until a mutation lands in the node or
// below it; a node a mutation landed in is made again from its children's
// kept parts (with its own start and end tag), where only what changed is
// serialised again. pieces(view) gives the body's inner markup ('body'), the
// root element's ('root') or the document's serialised form ('document') as
// pieces that join to it, or null. No parts at all (null) while the document
// is still being parsed, is no HTML document, or holds a template (whose
// content no watch sees); a node the parts cannot vouch for (not HTML, raw
// text, a text of its own rules, a child of a kind without a rule here) is
// serialised whole by the browser. A node inserted lets go of every part
// kept below it (it may have changed while out of the document, where no
// watch sees it). Past 20,000 mutated nodes between two reads the watch
// gives up and starts afresh.
inline constexpr char kParts[] = R"(() => {
  const d = document;
  let p = globalThis.tarnwickPieces;
  if (!p) {
    // Elements whose children are written by rules of their own, or not at all.
    const whole = new RegExp('^(style|script|xmp|iframe|noembed|noframes|plaintext|noscript|textarea|title|pre|' +
        'listing|area|base|basefont|bgsound|br|col|embed|frame|hr|img|input|keygen|link|meta|param|source|track|wbr)$');
    p = globalThis.tarnwickPieces = {o: null, cache: null, split: null, tags: null, targets: new Set(), added: new Set(),
        elements: 0, moved: false, templates: d.getElementsByTagName('template'), scratch: d.createElement('div'),
        span: d.createElement('span')};
    p.note = (records) => {
      for (const r of records) {
        p.targets.add(r.target);
        if (r.type !== 'childList') continue;
        for (const n of r.addedNodes) { p.added.add(n); if (n.nodeType === 1) p.moved = true; }
        for (const n of r.removedNodes) if (n.nodeType === 1) p.moved = true;
      }
      if (p.targets.size + p.added.size > 20000 && p.o) { p.o.disconnect(); p.o = null; }
    };
    const ser = (n) => {
      let s = p.cache.get(n);
      if (s !== undefined) return s;
      if (n.nodeType === 1) s = p.split.has(n) ? compose(n) : n.outerHTML;
      else if (n.nodeType === 3) { p.scratch.textContent = n.data; s = p.scratch.innerHTML; }
      else if (n.nodeType === 8) s = '<!--' + n.data + '-->';
      else return null;
      p.cache.set(n, s);
      return s;
    };
    const inner = (e) => {
      let s = '';
      for (let c = e.firstChild; c; c = c.nextSibling) {
        const x = ser(c);
        if (x === null) return null;
        s += x;
      }
      return s;
    };
    // An element's attributes as the browser writes them, through a span of
    // our own: a copy of the element itself could run page code (a custom
    // element's constructor) or load something (a media element).
    const attributes = (e) => {
      const t = p.span;
      while (t.attributes.length) t.removeAttributeNode(t.attributes[0]);
      try {
        for (const a of e.attributes) t.setAttributeNS(a.namespaceURI, a.name, a.value);
      } catch (error) {
        return null;  // a name the parser made that no script may set
      }
      return t.outerHTML.slice(5, -8);
    };
    const compose = (e) => {
      p.tags.delete(e);
      const name = e.localName;
      if (e.namespaceURI !== 'http://www.w3.org/1999/xhtml' || e.prefix !== null || whole.test(name) || !e.firstChild)
        return e.outerHTML;
      const a = attributes(e), s = a === null ? null : inner(e);
      if (s === null) return e.outerHTML;
      const tags = ['<' + name + a + '>', '</' + name + '>'];
      p.tags.set(e, tags);
      return tags[0] + s + tags[1];
    };
    p.purge = (n) => {
      p.cache.delete(n);
      p.tags.delete(n);
      if (!p.split.delete(n)) return;
      for (let c = n.firstChild; c; c = c.nextSibling) p.purge(c);
    };
    // A node's markup as pieces that join to it: a node made from its
    // children's parts is its tags around their pieces, so that two reads'
    // pieces are for the most part the very same strings.
    const expand = (n, out) => {
      const s = ser(n);
      if (s === null) return false;
      const tags = out.length < 100000 ? p.tags.get(n) : undefined;
      if (!tags) return out.push(s) > 0;
      out.push(tags[0]);
      for (let c = n.firstChild; c; c = c.nextSibling) expand(c, out);
      out.push(tags[1]);
      return true;
    };
    p.pieces = (view) => {
      const root = d.documentElement, body = d.body;
      if (!root) return null;
      p.split.add(root);
      if (body) p.split.add(body);
      const out = [];
      if (view === 'body') {
        if (!body) return null;
        for (let c = body.firstChild; c; c = c.nextSibling) if (!expand(c, out)) return null;
        return out;
      }
      if (view === 'document' && d.doctype) out.push(new XMLSerializer().serializeToString(d.doctype));
      expand(root, out);
      return out;
    };
  }
  if (d.readyState === 'loading' || d.contentType !== 'text/html' || p.templates.length) {
    if (p.o) { p.o.disconnect(); p.o = null; }
    return null;
  }
  if (p.o) p.note(p.o.takeRecords());
  if (!p.o) {
    p.cache = new WeakMap();
    p.split = new WeakSet();
    p.tags = new WeakMap();
    p.targets.clear();
    p.added.clear();
    ++p.elements;
    p.moved = false;
    p.o = new MutationObserver(p.note);
    p.o.observe(d, {subtree: true, childList: true, attributes: true, characterData: true});
  }
  if (p.moved) { ++p.elements; p.moved = false; }
  for (const n of p.added) { p.purge(n); p.targets.add(n); }
  for (const t of p.targets) for (let n = t; n; n = n.parentNode) if (p.cache.delete(n)) p.split.add(n);
  p.targets.clear();
  p.added.clear();
  return p;
})";

// What changed from view a to view b, each a text or pieces that join to
// one, as kChange says it; null when nothing did. Between pieces, those the
// two have alike at their ends are passed over unread: most of them are
// the very same strings.
inline constexpr char kDiffer[] = R"((a, b) => {
  if (typeof a === 'string' || typeof b === 'string') {
    const x = typeof a === 'string' ? a : a.join(''), y = typeof b === 'string' ? b : b.join('');
    return x === y ? null : CHANGE(x, y);
  }
  const n = Math.min(a.length, b.length);
  let i = 0, at = 0;
  while (i < n && a[i] === b[i]) at += a[i++].length;
  let j = 0;
  while (j < n - i && a[a.length - 1 - j] === b[b.length - 1 - j]) ++j;
  const x = a.slice(i, a.length - j).join(''), y = b.slice(i, b.length - j).join('');
  if (x === y) return null;
  const c = CHANGE(x, y);
  return {at: at + c.at, remove: c.remove, insert: c.insert};
})";

// What changed from text a to text b: b is a's first at units, then insert,
// then a's units from at + remove on. Compared a block at a time first.
inline constexpr char kChange[] = R"((a, b) => {
  const n = Math.min(a.length, b.length), block = 4096;
  let i = 0;
  while (i + block <= n && a.slice(i, i + block) === b.slice(i, i + block)) i += block;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) ++i;
  const m = n - i;
  let j = 0;
  while (j + block <= m && a.slice(a.length - j - block, a.length - j) === b.slice(b.length - j - block, b.length - j))
    j += block;
  while (j < m && a.charCodeAt(a.length - 1 - j) === b.charCodeAt(b.length - 1 - j)) ++j;
  return {at: i, remove: a.length - i - j, insert: b.slice(i, b.length - j)};
})";

// A stamp of the document's tree: the same for as long as a mutation watch
// has seen no change, a new one after any change; 0 when the watch cannot
// vouch for the tree. The content of a template is a document of its own
// that no watch of this one sees: a document with templates has no stamp. A
// watch stops at the first change it sees (a busy page costs it nothing
// more) and starts again, under a new stamp, when next asked.
inline constexpr char kTreeStamp[] = R"(() => {
  const w = globalThis.tarnwickTree ||
      (globalThis.tarnwickTree = {stamp: 0, o: null, templates: document.getElementsByTagName('template')});
  if (w.o && w.o.takeRecords().length) { w.o.disconnect(); w.o = null; }
  if (!w.o) {
    ++w.stamp;
    const o = new MutationObserver(() => { o.disconnect(); if (w.o === o) w.o = null; });
    o.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
    w.o = o;
  }
  return w.templates.length ? 0 : w.stamp;
})";

// Views read ahead of their readers within a cycle are good while the tree
// keeps the stamp it had when they were read: the first of them notes it,
// under the reader's key (other programs may read in the same world).
inline constexpr char kMarkAhead[] =
    "((key) => { (globalThis.tarnwickAhead || (globalThis.tarnwickAhead = {}))[key] = STAMP(); })";

// The lookup's question to the page it found last time, with whether its
// tree changed since the reader (key) read views ahead (a tree never
// stamped has), and its title and focus (which window shows it, where the
// browser tells no titles).
inline constexpr char kPingAndWatch[] = R"((key) => [document.visibilityState, (() => {
  const s = STAMP();
  const ahead = globalThis.tarnwickAhead;
  return !(s > 0 && ahead && ahead[key] === s);
})(), document.title, document.hasFocus()])";

// The same answer from a page with no views read ahead to watch: as if its
// tree had changed.
inline constexpr char kPing[] = "[document.visibilityState, true, document.title, document.hasFocus()]";

// The views a reader who keeps them read in this world, by name: a reader is
// a program's link, which may be gone, so only the latest eight readers'
// are kept.
inline constexpr char kViewsOf[] = R"((reader) => {
  const views = globalThis.tarnwickReaders || (globalThis.tarnwickReaders = {next: 1, by: new Map()});
  const mine = views.by.get(reader) || new Map();
  views.by.delete(reader);
  views.by.set(reader, mine);
  while (views.by.size > 8) views.by.delete(views.by.keys().next().value);
  return mine;
})";

// A view read again: when the world still has the view as it handed it to
// this reader under the token known (the reader's copy), it answers
// {same: token} and the reader uses its copy. Markup is vouched for by the
// tree's stamp, and then not even made again; rendered text depends on
// layout, fonts and the viewport too, so it is made every time and compared
// with the text handed over. Otherwise the view comes with a new token:
// as its change against the reader's copy ({at, remove, value}: the text
// inserted, handed over by hand), or whole ({value}) to a reader without one.
// Markup the parts keep (pieces, or null) is read as its pieces, and the
// change found from them: the view is then never made whole again.
inline constexpr char kReadKept[] = R"((read, reader, name, known, watched, hand, pieces) => {
  const mine = VIEWS_OF(reader);
  const last = mine.get(name);
  const base = last && last.token === known ? last : null;
  const stamp = watched ? STAMP() : 0;
  if (watched && base && stamp > 0 && base.stamp === stamp) return {same: known};
  const view = (pieces && pieces()) || read();
  const c = base ? DIFFER(base.view, view) : undefined;
  if (c === null) { base.stamp = stamp; return {same: known}; }
  const token = globalThis.tarnwickReaders.next++;
  mine.set(name, {token, stamp, view});
  if (!base) return {token, value: hand(typeof view === 'string' ? view : view.join(''))};
  return {token, at: c.at, remove: c.remove, value: hand(c.insert)};
})";

// A mark for each frame of window.frames, in its index order: the same mark
// for as long as the frame is the same (its window stays the one object
// through the frame's navigations), kept in our world.
inline constexpr char kFrameMarks[] = R"((() => {
  const marks = globalThis.tarnwickFrameMarks || (globalThis.tarnwickFrameMarks = {next: 1, of: new WeakMap()});
  const found = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    let mark = marks.of.get(w);
    if (!mark) marks.of.set(w, mark = marks.next++);
    found.push(mark);
  }
  return found;
})())";

// The element that holds each frame of window.frames, in its index order
// (which is the order frames were attached, not always document order).
inline constexpr char kFrameOwners[] = R"((() => {
  const owners = Array.from(document.querySelectorAll('iframe, frame, object, embed'));
  const found = [];
  for (let i = 0; i < window.frames.length; ++i) {
    const w = window.frames[i];
    found.push(owners.find((o) => { try { return o.contentWindow === w; } catch (e) { return false; } }) || null);
  }
  return found;
})())";

// Long strings cross in slices: the browser makes one huge message far more
// slowly than many small ones (a megabyte of markup costs its renderer about
// three times the work as one message that it does as slices of 64 Ki).
// Up to 256 Ki units a string crosses whole: there a slice's request costs
// more than it saves.
inline constexpr long long kSliceUnits = 65536;
inline constexpr long long kSliceAbove = 262144;

// Reads a string as kEncodeString hands it over; one longer than above is
// kept in our world, and its first slice comes with its length. Slices end
// between the two halves of a surrogate pair never (the text is well formed).
inline constexpr char kReadSliced[] = R"((encode, text, key, size, above) => {
  const t = encode(text);
  const whole = typeof t === 'string' ? t : t.text;
  if (whole.length <= above) return t;
  const kept = globalThis.tarnwickSlices || (globalThis.tarnwickSlices = new Map());
  while (kept.size >= 64) kept.delete(kept.keys().next().value);
  kept.set(key, whole);
  const c = whole.charCodeAt(size - 1);
  const end = c >= 0xd800 && c < 0xdc00 ? size + 1 : size;
  return {key, length: whole.length, head: whole.slice(0, end), fix: typeof t === 'string' ? [] : t.fix};
})";

// Slice i of a string kReadSliced kept; null when there is none. The last
// slice lets go of the string.
inline constexpr char kSlice[] = R"((key, i, size) => {
  const kept = globalThis.tarnwickSlices;
  const whole = kept && kept.get(key);
  if (whole === undefined) return null;
  const cut = (x) => {
    if (x >= whole.length) return whole.length;
    const c = whole.charCodeAt(x - 1);
    return c >= 0xd800 && c < 0xdc00 ? x + 1 : x;
  };
  if ((i + 1) * size >= whole.length) kept.delete(key);
  return whole.slice(cut(i * size), cut((i + 1) * size));
})";

// A function of ours sent whole the first time a world is called with it
// (FUNCTION and NAME put in before it is sent), then called by its name: a
// request of a few bytes costs the browser half what one carrying kilobytes
// of script does.
inline constexpr char kHoldAndCall[] = R"((...args) => {
  const f = (FUNCTION);
  (globalThis.tarnwickHeld || (globalThis.tarnwickHeld = new Map())).set(NAME, f);
  return f(...args);
})";
inline constexpr char kCallHeld[] = R"((...args) => {
  const f = globalThis.tarnwickHeld && globalThis.tarnwickHeld.get(NAME);
  if (!f) throw new Error('tarnwick: function not held');
  return f(...args);
})";
// What an exception says when a world had no function under the name called.
inline constexpr char kNotHeld[] = "tarnwick: function not held";

}  // namespace live::scripts
