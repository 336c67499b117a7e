'use strict';
// Runs the main window's C++ tests (tests/window/main_window_test.cpp) on a desktop of their own
// with openbox and trayer.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { Desktop, BUILD } = require('./harness');

test('main window operations on a real desktop', async () => {
  const desktop = await Desktop.start({ tray: true });
  try {
    const program = path.join(BUILD, 'tests', 'window', 'main_window_tests');
    const child = spawn(program, [], { env: desktop.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (c) => { output += c; });
    child.stderr.on('data', (c) => { output += c; });
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => child.kill('SIGKILL'), 90000);
      child.once('exit', (c) => { clearTimeout(timer); resolve(c); });
    });
    assert.equal(code, 0, output);
  } finally {
    await desktop.stop();
  }
});
