'use strict';
// The page-side api_call: checks, exception texts and argument conversion, as the prelude
// injected into a frame runs them, and the channel script that takes its calls in a world of its
// own, against a stand-in web channel that records what is sent.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const vm = require('node:vm');

const DUMP = process.env.KELM_PRELUDE_DUMP;
const PAGE = execFileSync(DUMP).toString();
const channelScript = (trustedOrigin) => execFileSync(DUMP, ['channel', trustedOrigin, 'secret-token']).toString();

// A frame at `href` with the prelude in its page world and the channel script in a world of its
// own; both share the frame's DOM (here: the events of one EventTarget). Returns the page world's
// global object, the calls the channel sent, and a function that brings the channel up.
function frame(href, { trustedOrigin = 'https://portal.example', top = true, pageSource = PAGE,
                       channelReady = true } = {}) {
  const url = new URL(href);
  const location = { protocol: url.protocol, href, origin: url.protocol === 'launcher:' ? 'launcher:' : url.origin };
  const dom = new EventTarget();
  const sent = [];
  const announced = [];  // documents that spoke without calling
  const transport = {};
  let ready = null;

  const channelWindow = { addEventListener: dom.addEventListener.bind(dom), qt: { webChannelTransport: transport } };
  channelWindow.top = top ? channelWindow : {};
  const channelWorld = { window: channelWindow, location, Array, String, console };
  // Stands in for qwebchannel.js.
  channelWorld.QWebChannel = function (t, onReady) {
    assert.equal(t, transport);
    // Copied, as the channel's JSON does.
    ready = () => onReady({ objects: { kelm: { api: (token, document, calls) => {
      if (calls.length === 0) announced.push({ token, document });
      for (const message of JSON.parse(JSON.stringify(calls))) sent.push({ token, document, message });
    } } } });
    if (channelReady) ready();
  };
  vm.createContext(channelWorld);
  vm.runInContext(channelScript(trustedOrigin), channelWorld);

  // The page world's window dispatches into the shared DOM.
  function PageEventTarget() {}
  PageEventTarget.prototype.dispatchEvent = (event) => dom.dispatchEvent(event);
  const page = { console, Promise, Error, Object, String, Number, CustomEvent, crypto, Uint32Array,
                 queueMicrotask, EventTarget: PageEventTarget };
  page.self = { origin: location.origin };
  page.location = location;
  vm.createContext(page);
  page.window = page;
  vm.runInContext(pageSource, page);
  return { page, sent, announced, ready: () => ready() };
}

const run = (f, expr) => vm.runInContext(expr, f.page);
// Calls of one turn of the page's script go out together once it ends.
const turn = () => new Promise((resolve) => setImmediate(resolve));

// The prelude with `extra` added inside its closure, where api_call lives.
const withProbe = (extra) => PAGE.replace(/\}\)\(\);$/, `${extra}\n})();`);

test('generated functions send name, id and converted arguments with the token and the document', async () => {
  const f = frame('launcher://test.html');
  run(f, `launcher.test.echo_sync('a"b')`);
  run(f, 'launcher.test.echo_async()');       // a missing argument travels as the empty text
  run(f, 'launcher.test.echo_sync(null)');
  run(f, 'launcher.test.echo_sync(12.5)');     // numbers as script writes them
  run(f, 'launcher.test.bug1(1, 2, 3)');       // an empty prototype passes nothing on
  await turn();
  assert.deepEqual(f.sent.map((s) => s.token), Array(5).fill('secret-token'));
  const documentKey = run(f, 'window.__kelm_document');
  assert.match(documentKey, /^[0-9a-f]{32}$/);
  // The document spoke as soon as it existed, before any call.
  assert.deepEqual(f.announced, [{ token: 'secret-token', document: documentKey }]);
  assert.deepEqual(f.sent.map((s) => s.document), Array(5).fill(documentKey));
  assert.deepEqual(f.sent.map((s) => s.message), [
    ['test.echo_sync', 0, 'a"b'],
    ['test.echo_async', 1, ''],
    ['test.echo_sync', 2, ''],
    ['test.echo_sync', 3, '12.5'],
    ['test.bug1', -1],
  ]);
  // Each document has a key of its own, which its page cannot change.
  assert.notEqual(run(frame('launcher://test.html'), 'window.__kelm_document'), documentKey);
  run(f, 'window.__kelm_document = "other"');
  assert.equal(run(f, 'window.__kelm_document'), documentKey);
});

test('what the launcher sends back runs only in the document it is for', () => {
  const first = frame('launcher://test.html');
  const key = run(first, 'window.__kelm_document');
  const guarded = execFileSync(DUMP, ['guard', key]).toString() + ' { window.__hit = true; }';
  run(first, guarded);
  assert.equal(run(first, 'window.__hit'), true);
  // The next document, even one that tries to take the old key.
  const next = frame('http://127.0.0.1:9/foreign');
  run(next, `window.__kelm_document = ${JSON.stringify(key)}; var __kelm_document = ${JSON.stringify(key)};`);
  run(next, guarded);
  assert.equal(run(next, 'window.__hit'), undefined);
});

test('calls made before the channel is up go out in order once it is', async () => {
  const f = frame('launcher://test.html', { channelReady: false });
  run(f, `launcher.test.echo_sync('1'); launcher.test.alert_noresult('2'); launcher.test.echo_async('3')`);
  await turn();
  assert.equal(f.sent.length, 0);
  f.ready();
  run(f, `launcher.test.echo_sync('4')`);
  await turn();
  assert.deepEqual(f.sent.map((s) => s.message[2]), ['1', '2', '3', '4']);
});

test('pending calls settle through _end_call', async () => {
  const f = frame('launcher://test.html');
  const done = run(f, 'launcher.test.echo_sync("x")');
  run(f, 'launcher._end_call(0, "x", undefined)');
  assert.equal(await done, 'x');
  const failed = run(f, 'launcher.test.error_sync("y")');
  run(f, `launcher._end_call(1, undefined, 'file.open: denied:system:13')`);
  await assert.rejects(failed, { message: 'file.open: denied:system:13' });
});

test('the checks of api_call and their texts', () => {
  // Reach the closure's api_call through a generated function whose prototype we change.
  const cases = [
    ['test.echo_sync', '', 'invalid number of arguments'],      // 2 arguments, needs 3
    ['test.echo_sync', ', 1, 2', 'invalid number of arguments'], // 5 arguments
    ['no.such', ', 1', 'Unknown API function'],
  ];
  const generated = run(frame('launcher://test.html'), 'launcher.test.alert_noresult.toString()');
  for (const [name, extra, message] of cases) {
    const patched = generated.replace(`api_call('test.alert_noresult', call_id, str)`,
                                      `api_call('${name}', call_id${extra})`);
    assert.notEqual(patched, generated);
    const probe = frame('launcher://test.html', { pageSource: withProbe(`launcher._probe = ${patched};`) });
    assert.throws(() => run(probe, 'launcher._probe("a")'), { message }, name + extra);
  }
  const probe = frame('launcher://test.html', { pageSource: withProbe('launcher._probe = function() { api_call("test.bug1"); };') });
  assert.throws(() => run(probe, 'launcher._probe()'), { message: 'Not enough arguments' });
});

test('argument types convert as the engine converts them', async () => {
  const probe = frame('launcher://test.html', { pageSource: withProbe(
    'launcher._raw = function(name) { var a = [].slice.call(arguments); api_call.apply(null, a); };') });
  // test.echo_sync takes one text: objects, booleans and numbers become their text.
  run(probe, 'launcher._raw("test.echo_sync", 5, true)');
  run(probe, 'launcher._raw("test.echo_sync", "7", {toString: function() { return "obj"; }})');
  run(probe, 'launcher._raw("test.echo_sync", 2.9, undefined)');
  await turn();
  assert.deepEqual(probe.sent.map((s) => s.message), [
    ['test.echo_sync', 5, 'true'],
    ['test.echo_sync', 7, 'obj'],
    ['test.echo_sync', 2, ''],
  ]);
});

test('untrusted frames are refused and no page world holds the token', async () => {
  assert.doesNotMatch(PAGE, /secret-token/);
  const cases = [
    ['http://127.0.0.1:9/x', {}],
    ['https://portal.example.evil/', {}],
    ['about:blank', {}],
    ['launcher://test.html', { top: false }],                  // a frame inside a trusted page
    ['https://portal.example/', { top: false }],
  ];
  for (const [href, options] of cases) {
    const f = frame(href, options);
    await assert.rejects(run(f, 'launcher.test.echo_sync("x")'), { message: /refused/ }, href);
    assert.throws(() => run(f, 'launcher.test.alert_noresult("x")'), { message: /refused/ }, href);
    await turn();
    assert.equal(f.sent.length + f.announced.length, 0, href);
  }
  const trusted = frame('https://portal.example/page');
  run(trusted, 'launcher.test.echo_sync("x"); launcher.test.echo_sync("y")');
  await turn();
  assert.equal(trusted.sent.length, 2);
});
