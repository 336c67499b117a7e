'use strict';
// The layers of src/ as the folders show them, bottom to top: a file includes only headers of its
// own folder and of the layers below it, and the core includes no Qt. Folders on one step do not
// include each other.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const SRC = path.resolve(__dirname, '..', '..', 'src');
const LAYERS = [['core'], ['common'], ['bridge'], ['torrent', 'patch', 'window'], ['api'], ['shell']];
const STEP = new Map(LAYERS.flatMap((folders, step) => folders.map((f) => [f, step])));
const TOP = LAYERS.length;  // src/main.cpp wires them all together

function* sources(dir) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) yield* sources(full);
    else if (/\.(h|cpp)$/.test(entry.name)) yield full;
  }
}

// Every include that breaks the order, as "file:line: text".
function wrongIncludes() {
  const wrong = [];
  for (const file of sources(SRC)) {
    const rel = path.relative(SRC, file);
    const folder = rel.includes(path.sep) ? rel.split(path.sep)[0] : null;
    const step = folder === null ? TOP : STEP.get(folder);
    if (step === undefined) {
      wrong.push(`${rel}: folder "${folder}" has no layer`);
      continue;
    }
    fs.readFileSync(file, 'utf8').split('\n').forEach((line, i) => {
      const project = line.match(/^\s*#\s*include\s+"([a-z_]+)\//);
      const qt = /^\s*#\s*include\s+<Q/.test(line);
      let fault = null;
      if (project) {
        const to = STEP.get(project[1]);
        if (to === undefined) fault = 'names no layer';
        else if (project[1] !== folder && to >= step) fault = 'runs up or sideways';
      } else if (qt && folder === 'core') {
        fault = 'brings Qt into the core';
      }
      if (fault) wrong.push(`${rel}:${i + 1}: ${line.trim()} (${fault})`);
    });
  }
  return wrong;
}

test('every include of src/ runs down the layers', () => {
  assert.deepEqual(wrongIncludes(), []);
});
