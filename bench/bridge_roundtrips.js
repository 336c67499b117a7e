'use strict';
// Round trips of launcher.test.echo_async per second, one at a time and with 100 in flight, side
// by side in one run with a bare QWebChannel echo in the same engine (bench/channel_echo), and
// with that echo settled by a script run instead of the channel's reply: the most the launcher's
// way of settling calls (scripts, in order with its events) allows one at a time. That echo runs
// one script per call; the launcher sends settlements that are ready together as one script.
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
  let byScript;
  try {
    ours = await session.page.evaluate(`(${LOOP})(launcher.test.echo_async)`);
    const echo = (...args) => JSON.parse(execFileSync(path.join(BUILD, 'bench', 'channel_echo'), [LOOP, ...args], {
      env: { ...process.env, DISPLAY: session.desktop.display }, timeout: 300000,
    }).toString());
    baseline = echo();
    byScript = echo('--settle-by-script');
  } finally {
    await session.stop();
  }
  const ratio = (a, b) => (a / b).toFixed(2);
  console.log(`calls: ${CALLS}`);
  for (const [label, key] of [['one at a time', 'serial'], ['100 in flight', 'parallel']]) {
    console.log(`${label}:  launcher ${ours[key]}/s, bare channel ${baseline[key]}/s, ratio ${ratio(ours[key], baseline[key])}; ` +
                `bare channel settled by script ${byScript[key]}/s, ratio to bare ${ratio(byScript[key], baseline[key])}`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
