'use strict';
// The launcher page's memory over a long session with a chatty peer: engine alerts (peer errors,
// as a misbehaving peer causes while the launcher seeds) go through a torrent run's alert handler
// in the real launcher on its page, against a loopback stand-in portal. Prints the page's script
// heap after a garbage collection, and the log lines the page keeps, along the way.
//   node bench/page_log_memory.js [alerts]      (build first; KELM_BUILD_DIR picks another build folder)

const { PageSession, startPortal, upToDate } = require('../tests/e2e/portal_kit');

const ALERTS = Number(process.argv[2]) || 100000;
const BATCH = 5000;
const ROWS = 5;

async function heapKiB(page) {
  await page.send('HeapProfiler.collectGarbage');
  const { usedSize } = await page.send('Runtime.getHeapUsage');
  return Math.round(usedSize / 1024);
}

async function main() {
  const portal = await startPortal(upToDate());
  const session = await PageSession.start({ portal });
  try {
    const { page } = session;
    // The page's console lines would pile up on this side of the DevTools connection.
    await page.send('Runtime.disable');
    await page.send('Log.disable');
    await page.evaluate(`window.__run = new Torrent({ url: 'http://127.0.0.1:9/kelm-1.0.0.torrent' }); true`);
    const rows = [['alerts', 'heap KiB', 'log lines']];
    const row = async (sent) => rows.push([sent, await heapKiB(page), await page.evaluate('launcher_app_logs.length')]);
    await row(0);
    const every = Math.max(BATCH, Math.floor(ALERTS / ROWS / BATCH) * BATCH);
    for (let sent = 0; sent < ALERTS;) {
      const n = Math.min(BATCH, ALERTS - sent);
      await page.evaluate(`for (var i = ${sent}; i < ${sent + n}; ++i) {
        __run.onAlert(i % 3 ? 0 : 1, 'peer_error_alert', 'peer 127.0.0.1:' + (40000 + i % 20000) +
                      ' (kelm) error: connection reset by peer [' + i + ']', {});
      } true`);
      sent += n;
      if (sent % every === 0 || sent === ALERTS) await row(sent);
    }
    for (const r of rows) console.log(r.map((c) => String(c).padStart(10)).join(''));
    const first = rows[2] ? rows[2][1] : rows[1][1];
    const last = rows[rows.length - 1][1];
    console.log(`heap growth after the first ${rows[2] ? rows[2][0] : rows[1][0]} alerts: ${last - first} KiB`);
  } finally {
    await session.stop();
    await portal.close();
  }
}

main().catch((e) => {
  console.error(e);
  process.exitCode = 1;
});
