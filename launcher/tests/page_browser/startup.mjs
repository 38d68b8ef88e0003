// Headless Chromium drives the built page against the real backend behind krvn-pagehost: the
// page's files come from the host's asset table (with their policy headers), its bridge calls go
// to the host's dispatcher, the host's events come back. Nothing listens on the network.
//   node startup.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const require = createRequire(path.resolve(webDir, 'package.json'));
const { chromium } = require('playwright-core');
const ORIGIN = 'http://krvn.app';
let failures = 0;
let passes = 0;

function check(ok, what) {
  if (ok) passes++;
  else failures++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
}

function startHost(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: `${home}/.local/share`,
    XDG_CONFIG_HOME: `${home}/.config`, XDG_CACHE_HOME: `${home}/.cache`, MOCK_API: '1',
    KRVN_API_BASE: 'http://127.0.0.1:9/launcher/api/v1/' };
  delete env.MOCK_CDN;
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
    stop: () => new Promise((r) => { child.on('exit', r); child.stdin.end(); }),
  };
}

async function run(locale, name, wantTitle) {
  const home = mkdtempSync(path.join(tmpdir(), 'krvn-pagehost-'));
  const profile = mkdtempSync(path.join(tmpdir(), 'krvn-chromium-'));
  const host = startHost(home);
  await host.ready;
  // A new, empty profile for every run.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    locale,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const violations = [];
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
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
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    const served = await host.request({ asset: url.pathname });
    if (served.status !== 200) return route.fulfill({ status: 404, body: served.error });
    const headers = { 'content-type': served.type };
    if (served.csp) headers['content-security-policy'] = served.csp;
    return route.fulfill({ status: 200, headers, body: Buffer.from(served.body, 'base64') });
  });

  const before = await host.request({ window: 'main' });
  check(before.exists && !before.visible, `${name}: the window starts hidden`);
  await page.goto(`${ORIGIN}/index.html`);
  // As the real window's load-finished signal: from here the shell's own show fallback runs.
  await host.request({ loaded: true });
  await page.getByText(wantTitle, { exact: true }).waitFor({ timeout: 60000 });
  let shown = false;
  for (let i = 0; i < 400 && !shown; i++) {
    shown = (await host.request({ window: 'main' })).visible;
    if (!shown) await new Promise((r) => setTimeout(r, 50));
  }
  check(shown, `${name}: the page showed the window`);
  const showAt = host.log.indexOf('call plugin:window|show');
  for (const cmd of ['get_settings', 'get_app_info', 'get_me']) {
    const at = host.log.indexOf(`answer ${cmd}`);
    check(at >= 0 && at < showAt, `${name}: ${cmd} answered before the window was shown`);
  }
  check(host.log.includes('call report_start') && host.log.indexOf('call report_start') > showAt,
    `${name}: the start is reported after showing`);
  check(await page.evaluate(() => document.documentElement.lang) === locale.slice(0, 2),
    `${name}: the document is tagged ${locale.slice(0, 2)}`);
  const fontReady = await page.evaluate(async () => {
    await document.fonts.ready;
    return [...document.fonts].some((f) => f.status === 'loaded');
  });
  check(fontReady, `${name}: the display font loaded`);

  check(consoleErrors.length === 0, `${name}: no console errors before the probes (${consoleErrors.join(' | ')})`);

  // The policy: a foreign fetch is refused, a picture from any https address is not.
  await page.evaluate(async () => {
    try { await fetch('https://127.0.0.1:9/x'); } catch { /* refused */ }
    const img = new Image();
    img.src = 'https://127.0.0.1:9/picture.png';
    document.body.appendChild(img);
    await new Promise((r) => setTimeout(r, 300));
  });
  violations.push(...(await page.evaluate(() => window.__violations ?? [])));
  check(violations.some((v) => v.startsWith('connect-src') && v.includes('127.0.0.1:9')),
    `${name}: a foreign fetch violates the policy`);
  check(!violations.some((v) => v.startsWith('img-src')), `${name}: an https picture does not`);
  check(!violations.some((v) => v.startsWith('script-src') || v.startsWith('style-src') || v.startsWith('font-src')),
    `${name}: the page's own script, styles and font pass the policy`);

  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `sign-in-${name}.png`) });
  await context.close();
  await host.stop();
  rmSync(home, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
}

try {
  await run('ru-RU', 'ru', 'С ВОЗВРАЩЕНИЕМ');
  await run('en-GB', 'en', 'WELCOME BACK');
} catch (e) {
  failures++;
  console.log('FAIL', e);
}
console.log(`${passes} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
