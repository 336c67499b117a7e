'use strict';
// The page-side api_call: checks, exception texts and argument conversion, as the prelude
// injected into a frame runs them, against a stand-in web channel that records what is sent.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const vm = require('node:vm');

const DUMP = process.env.KELM_PRELUDE_DUMP;

// A frame at `href` (origin `origin`) with the prelude run in it; returns its global object and
// the messages its transport sent.
function frame(href, origin, trustedOrigin = 'https://portal.example') {
  const source = execFileSync(DUMP, [trustedOrigin, 'secret-token']).toString();
  const sent = [];
  const transport = {};
  const context = {
    location: { protocol: new URL(href).protocol, href },
    console,
    Promise,
    Error,
    Object,
    String,
    Number,
  };
  context.self = { origin };
  context.window = context;
  context.qt = { webChannelTransport: transport };
  // Stands in for qwebchannel.js: the channel is ready at once.
  context.QWebChannel = function (t, ready) {
    assert.equal(t, transport);
    // Copied out of the frame's realm, as the channel's JSON does.
    ready({ objects: { kelm: { api: (token, message) => sent.push({ token, message: JSON.parse(JSON.stringify(message)) }) } } });
  };
  vm.createContext(context);
  vm.runInContext(source, context);
  return { page: context, sent };
}

const run = (f, expr) => vm.runInContext(expr, f.page);

test('generated functions send name, id and converted arguments with the token', async () => {
  const f = frame('launcher://test.html', 'null');
  run(f, `launcher.test.echo_sync('a"b')`);
  run(f, 'launcher.test.echo_async()');       // a missing argument travels as the empty text
  run(f, 'launcher.test.echo_sync(null)');
  run(f, 'launcher.test.echo_sync(12.5)');     // numbers as script writes them
  run(f, 'launcher.test.bug1(1, 2, 3)');       // an empty prototype passes nothing on
  assert.deepEqual(f.sent.map((s) => s.token), Array(5).fill('secret-token'));
  assert.deepEqual(f.sent.map((s) => s.message), [
    ['test.echo_sync', 0, 'a"b'],
    ['test.echo_async', 1, ''],
    ['test.echo_sync', 2, ''],
    ['test.echo_sync', 3, '12.5'],
    ['test.bug1', -1],
  ]);
});

test('pending calls settle through _end_call', async () => {
  const f = frame('launcher://test.html', 'null');
  const done = run(f, 'launcher.test.echo_sync("x")');
  run(f, 'launcher._end_call(0, "x", undefined)');
  assert.equal(await done, 'x');
  const failed = run(f, 'launcher.test.error_sync("y")');
  run(f, `launcher._end_call(1, undefined, 'file.open: denied:system:13')`);
  await assert.rejects(failed, { message: 'file.open: denied:system:13' });
});

test('the checks of api_call and their texts', () => {
  const f = frame('launcher://test.html', 'null');
  // Reach the closure's api_call through a generated function whose prototype we change.
  const cases = [
    ['test.echo_sync', '', 'invalid number of arguments'],      // 2 arguments, needs 3
    ['test.echo_sync', ', 1, 2', 'invalid number of arguments'], // 5 arguments
    ['no.such', ', 1', 'Unknown API function'],
  ];
  const generated = run(f, 'launcher.test.alert_noresult.toString()');
  for (const [name, extra, message] of cases) {
    const patched = generated.replace(`api_call('test.alert_noresult', call_id, str)`,
                                      `api_call('${name}', call_id${extra})`);
    assert.notEqual(patched, generated);
    // Compile the patched text inside the prelude's closure, where api_call lives.
    const probe = frame('launcher://test.html', 'null');
    const source = execFileSync(DUMP, ['', 't']).toString()
      .replace(/\}\)\(\);$/, `launcher._probe = ${patched};\n})();`);
    vm.runInContext(source, probe.page);
    assert.throws(() => run(probe, 'launcher._probe("a")'), { message }, name + extra);
  }
  const source = execFileSync(DUMP, ['', 't']).toString()
    .replace(/\}\)\(\);$/, 'launcher._probe = function() { api_call("test.bug1"); };\n})();');
  const probe = frame('launcher://test.html', 'null');
  vm.runInContext(source, probe.page);
  assert.throws(() => run(probe, 'launcher._probe()'), { message: 'Not enough arguments' });
});

test('argument types convert as the engine converts them', () => {
  const f = frame('launcher://test.html', 'null');
  const source = execFileSync(DUMP, ['', 't']).toString().replace(/\}\)\(\);$/,
    `launcher._raw = function(name) { var a = [].slice.call(arguments); api_call.apply(null, a); };\n})();`);
  const probe = frame('launcher://test.html', 'null');
  vm.runInContext(source, probe.page);
  // test.echo_sync takes one text: objects, booleans and numbers become their text.
  run(probe, 'launcher._raw("test.echo_sync", 5, true)');
  run(probe, 'launcher._raw("test.echo_sync", "7", {toString: function() { return "obj"; }})');
  run(probe, 'launcher._raw("test.echo_sync", 2.9, undefined)');
  assert.deepEqual(probe.sent.map((s) => s.message), [
    ['test.echo_sync', 5, 'true'],
    ['test.echo_sync', 7, 'obj'],
    ['test.echo_sync', 2, ''],
  ]);
  assert.equal(f.sent.length, 0);
});

test('untrusted frames are refused and never see the token', async () => {
  const cases = [
    ['http://127.0.0.1:9/x', 'http://127.0.0.1:9'],
    ['https://portal.example.evil/', 'https://portal.example.evil'],
    ['about:blank', 'null'],
  ];
  for (const [href, origin] of cases) {
    const f = frame(href, origin);
    await assert.rejects(run(f, 'launcher.test.echo_sync("x")'), { message: /refused/ }, href);
    assert.throws(() => run(f, 'launcher.test.alert_noresult("x")'), { message: /refused/ }, href);
    assert.equal(f.sent.length, 0, href);
  }
  const trusted = frame('https://portal.example/page', 'https://portal.example');
  run(trusted, 'launcher.test.echo_sync("x")');
  assert.equal(trusted.sent.length, 1);
});
