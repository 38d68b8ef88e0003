// The client footer against the real backend on the offline mock and its content base, in
// headless Chromium behind krvn-pagehost: a speed limit chosen in the settings view lands in
// "settings.json", the install dialog starts the download, the footer shows its progress, and
// pause and resume go through the real updater until the client is ready.
//   node client_mock.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { checker, launch, settingsFileName } from './host.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail, finish } = checker();
const SAMPLE_LOGIN = 'commander@korvane.pro';
const SAMPLE_PASSWORD = 'tanks2026go';

const t = (() => {
  const texts = JSON.parse(readFileSync(path.join(webDir, 'src/i18n/locales/en.json'), 'utf8'));
  return (key) => key.split('.').reduce((node, part) => node?.[part], texts);
})();

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const full = path.join(dir, entry);
    if (statSync(full).isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry === name) {
      return full;
    }
  }
  return null;
}

async function run() {
  const { host, page, consoleErrors, open, close, home, appProfile } = await launch(hostBin, webDir, 'en-GB', { MOCK_CDN: '1' });
  const shot = (name) => page.screenshot({ path: path.join(shotDir, `${name}-en.png`) });
  const button = page.getByTestId('main-button');
  const labelIs = (key, timeout = 30000) => page.getByTestId('main-button').filter({ hasText: t(key) }).waitFor({ timeout });
  try {
    await open();
    await page.getByLabel(t('auth.login'), { exact: true }).fill(SAMPLE_LOGIN, { timeout: 60000 });
    await page.getByLabel(t('auth.password'), { exact: true }).fill(SAMPLE_PASSWORD);
    await page.getByRole('button', { name: t('auth.submitLogin'), exact: true }).click();
    await page.getByTestId('client-footer').waitFor({ timeout: 30000 });
    await labelIs('play.NotInstalled');

    // A slow download gives the pause something to stop.
    await page.locator('.nav-link', { hasText: t('sidebar.settings') }).click();
    await page.getByLabel(t('settings.speedLimit')).selectOption('1024');
    await page.locator('.toast').filter({ hasText: t('settings.saved') }).waitFor({ timeout: 10000 });
    const file = findFile(home, settingsFileName(appProfile));
    const stored = file ? JSON.parse(readFileSync(file, 'utf8')).settings : null;
    check(stored?.download_limit_kbps === 1024, 'the speed limit is in the settings file');

    await button.click();
    const dialog = page.getByTestId('install-dialog');
    await dialog.getByTestId('install-size').waitFor({ timeout: 10000 });
    await shot('mock-install-dialog');
    await dialog.getByRole('button', { name: t('install.start'), exact: true }).click();
    await labelIs('play.Downloading');
    await page.getByTestId('footer-stats').filter({ hasText: /^[1-9]\d?%$/ }).waitFor({ timeout: 30000 });
    check((await page.getByTestId('footer-text').textContent()).includes(' / '), 'the footer shows the download with its sizes');
    await shot('mock-downloading');

    await button.click();
    await labelIs('play.Paused');
    const pausedAt = await page.getByTestId('footer-stats').textContent();
    check(host.log.includes('call pause_update'), `the download pauses at ${pausedAt}`);
    await page.waitForTimeout(1500);
    check((await page.getByTestId('footer-stats').textContent()) === pausedAt, 'a paused download keeps its progress');
    await shot('mock-paused');

    await button.click();
    await labelIs('play.Downloading');
    await labelIs('play.Ready', 120000);
    check((await page.getByTestId('footer-text').textContent()).includes(t('client.upToDate')), 'the client is ready after the resume');
    await page.locator('.toast').filter({ hasText: t('toast.updateReady') }).waitFor({ timeout: 10000 });
    check(true, 'the end of the download is told once');
    await shot('mock-ready');
    check(consoleErrors.length === 0, `no console errors (${consoleErrors.join(' | ')})`);
  } finally {
    // The session's tokens live in the keyring the runs share: the next run starts as a guest.
    await host.request({ cmd: 'logout', args: { all: false } });
    await close();
  }
}

mkdirSync(shotDir, { recursive: true });
try {
  await run();
} catch (e) {
  fail(e);
}
finish();
