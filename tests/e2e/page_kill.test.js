'use strict';
// The launcher killed at random moments of an update, twenty times: every next start recovers
// (kill_points.js runs the same with more points).

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { runKills } = require('./kill_points');

test('every start after a kill during download, opening a pre-loaded patch, patching or version writing recovers', async () => {
  const lines = [];
  const result = await runKills({ points: 20, seed: 20261212, log: (l) => { lines.push(l); console.log(l); } });
  assert.equal(result.points, 20);
  assert.deepEqual(result.failures, [], lines.join('\n'));
  assert.equal(result.recoveries, 4);
});
