// The page host and a Chromium page served from it, shared by the browser tests: the page's
// files come from the host's asset table (with their policy headers), its bridge calls go to the
// host's dispatcher, the host's events come back. Nothing listens on the network.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const ORIGIN = 'http://krvn.app';

// A profile of each host's own: the keyring is the run's, shared by every test, and a session
// another test's launcher stored under the default profile would sign this host in. The profile
// also names the host's settings file.
let hosts = 0;
function nextProfile() {
  return `pg${process.pid % 100000}n${hosts++}`;
}

export function settingsFileName(profile) {
  return `settings-${profile}.json`;
}

export function startHost(hostBin, home, extraEnv = {}, profile = nextProfile()) {
  // A runtime folder of its own: the single-instance socket lives there, and a host that found
  // another test's host on the run's shared one would hand over to it and end.
  const runtime = path.join(home, 'run');
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/.local/share`,
    XDG_CONFIG_HOME: `${home}/.config`, XDG_CACHE_HOME: `${home}/.cache`,
    XDG_RUNTIME_DIR: runtime, MOCK_API: '1', KRVN_PROFILE: profile,
    KRVN_API_BASE: 'http://127.0.0.1:9/launcher/api/v1/', ...extraEnv };
  if (!('MOCK_CDN' in extraEnv)) delete env.MOCK_CDN;
  const child = spawn(hostBin, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  const log = [];
  let nextId = 1;
  let onEvent = () => {};
  let ready;
  const readyP = new Promise((r) => (ready = r));
  readline.createInterface({ input: child.stdout }).on('line', (text) => {
    const msg = JSON.parse(text);
    if (msg.ready) return ready();
    if (msg.event) return onEvent(msg.event, msg.payload);
    const done = waiting.get(msg.id);
    waiting.delete(msg.id);
    done?.(msg);
  });
  const request = (body) => new Promise((resolve) => {
    const id = nextId++;
    waiting.set(id, resolve);
    child.stdin.write(JSON.stringify({ id, ...body }) + '\n');
  });
  return {
    ready: readyP, request, log,
    setOnEvent: (f) => (onEvent = f),
    // Resolves with the host's exit code (a signal's name when one ended it).
    stop: () => new Promise((r) => {
      child.on('exit', (code, signal) => r(code ?? signal));
      child.stdin.end();
    }),
  };
}

// A fresh home, host and browser profile; `open()` loads the page and reports the load to the
// host, `close()` ends and removes everything.
// Headless Chromium in a fresh profile, with the flags this machine's closed network needs; the
// page's console errors are collected.
export async function startBrowser(webDir, locale) {
  const require = createRequire(path.resolve(webDir, 'package.json'));
  const { chromium } = require('playwright-core');
  const profile = mkdtempSync(path.join(tmpdir(), 'krvn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  return { profile, context, page, consoleErrors };
}

// Every request to the page's origin is answered from the host's asset table, with its policy
// header; anything else is refused.
export async function serveAssets(page, host) {
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const served = await host.request({ asset: url.pathname });
    if (served.status !== 200) return route.fulfill({ status: 404, body: served.error });
    const headers = { 'content-type': served.type };
    if (served.csp) headers['content-security-policy'] = served.csp;
    return route.fulfill({ status: 200, headers, body: Buffer.from(served.body, 'base64') });
  });
}

export async function launch(hostBin, webDir, locale, extraEnv = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'krvn-pagehost-'));
  // The client goes into the home: the default folder is beside the program, in the build, where
  // an install would outlive the run and change what the next run finds.
  const config = path.join(home, '.config', 'pro.korvane.launcher');
  mkdirSync(config, { recursive: true });
  const appProfile = nextProfile();
  writeFileSync(path.join(config, settingsFileName(appProfile)),
    JSON.stringify({ settings: { install_dir: path.join(home, 'client') } }));
  const host = startHost(hostBin, home, extraEnv, appProfile);
  await host.ready;
  const { profile, context, page, consoleErrors } = await startBrowser(webDir, locale);
  await page.exposeBinding('__krvnPost', async (_source, text) => {
    const { id, cmd, args } = JSON.parse(text);
    host.log.push(`call ${cmd}`);
    const answer = await host.request({ cmd, args });
    host.log.push(`answer ${cmd}`);
    const ok = 'ok' in answer;
    await page.evaluate(([i, o, v]) => window.__KRVN_IPC__.reply(i, o, v), [id, ok, ok ? answer.ok : answer.err]);
  });
  host.setOnEvent((event, payload) => {
    page.evaluate(([e, p]) => window.__KRVN_IPC__?.event(e, p), [event, payload]).catch(() => {});
  });
  const { script } = await host.request({ bridge: true });
  await page.addInitScript(`
    window.webkit = { messageHandlers: { krvn: { postMessage: (t) => window.__krvnPost(t) } } };
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ||= []).push(e.violatedDirective + ' ' + e.blockedURI);
    });
    ${script}`);
  await serveAssets(page, host);
  return {
    host, page, context, consoleErrors, home, appProfile,
    async open() {
      await page.goto(`${ORIGIN}/index.html`);
      // As the real window's load-finished signal: from here the shell's own show fallback runs.
      await host.request({ loaded: true });
    },
    async close() {
      await context.close();
      const code = await host.stop();
      rmSync(home, { recursive: true, force: true });
      rmSync(profile, { recursive: true, force: true });
      return code;
    },
  };
}

export function checker() {
  let failures = 0;
  let passes = 0;
  return {
    check(ok, what) {
      if (ok) passes++;
      else failures++;
      console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
    },
    fail(e) {
      failures++;
      console.log('FAIL', e);
    },
    finish() {
      console.log(`${passes} passed, ${failures} failed`);
      process.exit(failures === 0 ? 0 : 1);
    },
  };
}
