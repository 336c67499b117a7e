'use strict';
// The English table of the launcher page: every entry must survive being shown in place of its
// Russian key, which the page fills in (placeholders), renders as markup (tags) or glues to a
// number or a name (leading and trailing blanks).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const FILE = path.join(__dirname, '../../resources/launcher_page/js/messages.js');
const SOURCE = fs.readFileSync(FILE, 'utf8');

// Runs the file the way the page does (a classic script defining a global) and returns I18N.
function loadInPage() {
  const context = {};
  vm.runInNewContext(SOURCE, context, { filename: FILE });
  return context.I18N;
}

// Object literals silently keep the last of two equal keys, so duplicates are read from the text.
function keysAsWritten() {
  const body = SOURCE.slice(SOURCE.indexOf('en: {'));
  const keys = [];
  const entry = /^\s*("(?:[^"\\]|\\.)*")\s*:/gm;
  let m;
  while ((m = entry.exec(body)) !== null) keys.push(JSON.parse(m[1]));
  return keys;
}

const placeholders = (s) => (s.match(/\{\d+\}/g) || []).sort();
const tags = (s) => (s.match(/<\/?[a-z][a-z0-9]*\b[^>]*>/gi) || []).map((t) => t.toLowerCase());

test('the page and Node see the same table, with English as its only language', () => {
  const inPage = loadInPage();
  assert.deepEqual(Object.keys(inPage), ['en']);
  assert.deepEqual(JSON.parse(JSON.stringify(require(FILE))), JSON.parse(JSON.stringify(inPage)));
});

test('136 entries, no key written twice', () => {
  const written = keysAsWritten();
  assert.equal(written.length, 136);
  const seen = new Set();
  for (const key of written) {
    assert.ok(!seen.has(key), `key written twice: ${JSON.stringify(key)}`);
    seen.add(key);
  }
  assert.deepEqual(Object.keys(loadInPage().en), written);
});

test('every text keeps what the page relies on in its key', () => {
  for (const [key, text] of Object.entries(loadInPage().en)) {
    const where = JSON.stringify(key);
    assert.equal(typeof text, 'string', where);
    assert.notEqual(text.trim(), '', `empty text for ${where}`);
    assert.deepEqual(placeholders(text), placeholders(key), `placeholders of ${where}`);
    assert.deepEqual(tags(text), tags(key), `markup of ${where}`);
    assert.equal(/^\s/.test(text), /^\s/.test(key), `leading blank of ${where}`);
    assert.equal(/\s$/.test(text), /\s$/.test(key), `trailing blank of ${where}`);
    assert.doesNotMatch(text, /[\u0400-\u04FF]/, `text of ${where} is still Cyrillic`);
  }
});
