'use strict';
// Torrents and peers for end-to-end tests: a .torrent writer, opentracker and an aria2c seeder,
// all on 127.0.0.1.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { freePort, until } = require('./harness');

function bencode(value) {
  if (Buffer.isBuffer(value)) return Buffer.concat([Buffer.from(`${value.length}:`), value]);
  if (typeof value === 'string') return bencode(Buffer.from(value));
  if (Number.isInteger(value)) return Buffer.from(`i${value}e`);
  if (Array.isArray(value)) return Buffer.concat([Buffer.from('l'), ...value.map(bencode), Buffer.from('e')]);
  const keys = Object.keys(value).sort();
  return Buffer.concat([Buffer.from('d'), ...keys.flatMap((k) => [bencode(k), bencode(value[k])]), Buffer.from('e')]);
}

// A payload of `size` pseudo-random bytes at `file`; returns its SHA-1 in hex.
function makePayload(file, size) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'w');
  const hash = crypto.createHash('sha1');
  for (let left = size; left > 0;) {
    const chunk = crypto.randomBytes(Math.min(left, 1 << 20));
    fs.writeSync(fd, chunk);
    hash.update(chunk);
    left -= chunk.length;
  }
  fs.closeSync(fd);
  return hash.digest('hex');
}

function sha1Of(file) {
  return crypto.createHash('sha1').update(fs.readFileSync(file)).digest('hex');
}

// A single-file torrent of `file`; returns the .torrent bytes and the info hash.
function makeTorrent(file, { announce, urlList, pieceLength = 1 << 18 } = {}) {
  const data = fs.readFileSync(file);
  const pieces = [];
  for (let i = 0; i < data.length; i += pieceLength) {
    pieces.push(crypto.createHash('sha1').update(data.subarray(i, i + pieceLength)).digest());
  }
  const info = { length: data.length, name: path.basename(file), 'piece length': pieceLength,
                 pieces: Buffer.concat(pieces) };
  const torrent = { info };
  if (announce) torrent.announce = announce;
  if (urlList) torrent['url-list'] = urlList;
  const infoHash = crypto.createHash('sha1').update(bencode(info)).digest('hex');
  return { bytes: bencode(torrent), infoHash };
}

function started(args, options = {}) {
  const child = spawn(args[0], args.slice(1), { stdio: 'ignore', ...options });
  return child;
}

// opentracker on 127.0.0.1 serving only `infoHashes`, on `port` when the torrents already name it.
async function startTracker(dir, infoHashes, { port = 0 } = {}) {
  if (!port) port = await freePort();
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'whitelist'), infoHashes.join('\n') + '\n');
  // As root opentracker changes its root to -d; the list is then found at that root.
  const whitelist = process.getuid() === 0 ? '/whitelist' : path.join(dir, 'whitelist');
  const child = started(['opentracker', '-i', '127.0.0.1', '-p', String(port), '-P', String(port),
                         '-d', dir, '-w', whitelist]);
  const announce = `http://127.0.0.1:${port}/announce`;
  await until('opentracker', async () => {
    const res = await fetch(`http://127.0.0.1:${port}/stats`).catch(() => null);
    return res !== null;
  }, 10000);
  return { announce, port, child, stop: () => child.kill('SIGKILL') };
}

// aria2c seeding `torrentFile` from `dataDir`, on 127.0.0.1 only; `extra` are more aria2c options.
async function startSeeder(torrentFile, dataDir, extra = []) {
  const port = await freePort();
  const child = started(['aria2c', '--enable-dht=false', '--enable-dht6=false', '--bt-enable-lpd=false',
                         '--enable-peer-exchange=false', '--disable-ipv6=true', '--interface=127.0.0.1',
                         `--listen-port=${port}`, '--seed-ratio=0.0', '--check-integrity=true',
                         '--file-allocation=none', '--summary-interval=0', '--console-log-level=warn',
                         `--stop-with-process=${process.pid}`, ...extra, '-d', dataDir, torrentFile]);
  return { child, stop: () => child.kill('SIGKILL') };
}

// How many seeds the tracker knows for `infoHash`.
async function seedsOf(tracker, infoHash) {
  const escaped = infoHash.match(/../g).map((b) => '%' + b).join('');
  const res = await fetch(`http://127.0.0.1:${tracker.port}/scrape?info_hash=${escaped}`).catch(() => null);
  if (!res) return 0;
  const text = Buffer.from(await res.arrayBuffer()).toString('latin1');
  const m = /8:completei(\d+)e/.exec(text);
  return m ? Number(m[1]) : 0;
}

module.exports = { bencode, makePayload, makeTorrent, sha1Of, startTracker, startSeeder, seedsOf };
