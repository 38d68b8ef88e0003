// Headless Chromium drives the built page against the real backend behind krvn-pagehost: the
// page's files come from the host's asset table (with their policy headers), its bridge calls go
// to the host's dispatcher, the host's events come back. Nothing listens on the network.
//   node startup.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { checker, launch } from './host.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail, finish } = checker();

async function run(locale, name, wantTitle) {
  const { host, page, consoleErrors, open, close } = await launch(hostBin, webDir, locale);
  const violations = [];
  const before = await host.request({ window: 'main' });
  check(before.exists && !before.visible, `${name}: the window starts hidden`);
  await open();
  try {
    await page.getByText(wantTitle, { exact: true }).waitFor({ timeout: 60000 });
  } catch (e) {
    // What the page showed instead, and how far the bridge got: the run's log keeps both.
    mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: path.join(shotDir, `no-title-${name}.png`) }).catch(() => {});
    const text = await page.evaluate(() => document.body?.innerText ?? '').catch((x) => `${x}`);
    console.log(`${name}: the page shows: ${JSON.stringify(text.slice(0, 400))}`);
    console.log(`${name}: bridge log: ${host.log.slice(-30).join(' | ')}`);
    throw e;
  }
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
  // The start report follows the page's own answer to the show, which may still be on its way.
  for (let i = 0; i < 400 && !host.log.includes('call report_start'); i++) {
    await new Promise((r) => setTimeout(r, 50));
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
  // Violation reports come as events after the refusal: wait for the fetch's, and for the
  // picture's load to end, rather than for a fixed time a busy machine may overrun.
  await page.evaluate(async () => {
    try { await fetch('https://127.0.0.1:9/x'); } catch { /* refused */ }
    const img = new Image();
    const ended = new Promise((r) => { img.onload = r; img.onerror = r; });
    img.src = 'https://127.0.0.1:9/picture.png';
    document.body.appendChild(img);
    await ended;
    for (let i = 0; i < 200 && !(window.__violations ?? []).some((v) => v.startsWith('connect-src')); i++) {
      await new Promise((r) => setTimeout(r, 50));
    }
    await new Promise((r) => setTimeout(r, 100));
  });
  violations.push(...(await page.evaluate(() => window.__violations ?? [])));
  check(violations.some((v) => v.startsWith('connect-src') && v.includes('127.0.0.1:9')),
    `${name}: a foreign fetch violates the policy`);
  check(!violations.some((v) => v.startsWith('img-src')), `${name}: an https picture does not`);
  check(!violations.some((v) => v.startsWith('script-src') || v.startsWith('style-src') || v.startsWith('font-src')),
    `${name}: the page's own script, styles and font pass the policy`);

  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, `sign-in-${name}.png`) });
  // The start-up's work may still run when the input ends (the manifest being hashed): the host
  // ends as the launcher does, cleanly.
  const code = await close();
  check(code === 0, `${name}: the host ended cleanly (exit ${code})`);
}

try {
  await run('ru-RU', 'ru', 'С ВОЗВРАЩЕНИЕМ');
  await run('en-GB', 'en', 'WELCOME BACK');
} catch (e) {
  fail(e);
}
finish();
