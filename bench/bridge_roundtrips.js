'use strict';
// Round trips of launcher.test.echo_async per second, one at a time and with 100 in flight, side
// by side in one run with a bare QWebChannel echo in the same engine (bench/channel_echo).
// Usage: node bench/bridge_roundtrips.js [calls]

const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Session, BUILD } = require('../tests/e2e/harness');

const CALLS = Number(process.argv[2] || 20000);

// Runs `calls` round trips of echo(text): one at a time, then 100 in flight. Returns calls/s.
const LOOP = `async function (echo) {
  const calls = ${CALLS};
  await echo('warm-up');
  let t0 = performance.now();
  for (let i = 0; i < calls; ++i) await echo('text ' + i);
  const serial = calls / ((performance.now() - t0) / 1000);
  t0 = performance.now();
  let next = 0;
  const worker = async () => { while (next < calls) { next++; await echo('text ' + next); } };
  await Promise.all(Array.from({ length: 100 }, worker));
  const parallel = calls / ((performance.now() - t0) / 1000);
  return { serial: Math.round(serial), parallel: Math.round(parallel) };
}`;

(async () => {
  const session = await Session.start({ args: ['--url=launcher://test.html'] });
  let ours;
  let baseline;
  try {
    ours = await session.page.evaluate(`(${LOOP})(launcher.test.echo_async)`);
    baseline = JSON.parse(execFileSync(path.join(BUILD, 'bench', 'channel_echo'), [LOOP], {
      env: { ...process.env, DISPLAY: session.desktop.display }, timeout: 300000,
    }).toString());
  } finally {
    await session.stop();
  }
  const ratio = (a, b) => (a / b).toFixed(2);
  console.log(`calls: ${CALLS}`);
  console.log(`one at a time:  launcher ${ours.serial}/s, bare channel ${baseline.serial}/s, ratio ${ratio(ours.serial, baseline.serial)}`);
  console.log(`100 in flight:  launcher ${ours.parallel}/s, bare channel ${baseline.parallel}/s, ratio ${ratio(ours.parallel, baseline.parallel)}`);
})().catch((e) => { console.error(e); process.exit(1); });
