// The signed-in player's own views in headless Chromium against the real backend on the offline
// mock behind krvn-pagehost, with a signed mod catalog served on 127.0.0.1: the header, the
// account with its hangar and medals, friends (the 30 s reload, the search delay, adding one),
// mods (an install with progress, a refusal, a removal) and signing out, in Russian and in
// English. Screenshots go to the given folder for a person to look at.
//   node account_views.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startCatalog } from './catalog.mjs';
import { checker, launch } from './host.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail, finish } = checker();
const SAMPLE_LOGIN = 'commander@korvane.pro';
const SAMPLE_PASSWORD = 'tanks2026go';

const MODS = [
  { slug: 'big-sight', name: 'Big Sight', version: '1.2.0', author: 'Korvane', category: 'interface',
    summary: 'A larger sniper reticle', description: 'Three reticles.\nPick one in the settings.',
    changelog: 'Sharper lines', published_at: '2026-09-01T10:00:00Z',
    files: { 'gui/sight/a.dds': 'a'.repeat(3000), 'gui/sight/b.dds': 'b'.repeat(3000), 'gui/sight/c.xml': '<c/>' } },
  { slug: 'old-hangar', name: 'Old Hangar', version: '0.3', summary: 'The hangar of 2014', signed: false,
    files: { 'hangar/h.model': 'h'.repeat(500) } },
  // Shares a file with Big Sight: refused while that one is installed.
  { slug: 'sight-remix', name: 'Sight Remix', version: '2.0', summary: 'Another reticle',
    files: { 'gui/sight/c.xml': '<remix/>' } },
];

function table(lang) {
  const texts = JSON.parse(readFileSync(path.join(webDir, 'src/i18n/locales', `${lang}.json`), 'utf8'));
  return (key, values = {}) => {
    const text = key.split('.').reduce((node, part) => node?.[part], texts);
    return text.replace(/\{\{(\w+)\}\}/g, (_, name) => String(values[name]));
  };
}

async function run(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const catalog = await startCatalog(MODS);
  const { host, page, consoleErrors, open, close } = await launch(hostBin, webDir, locale,
    { KRVN_API_BASE: catalog.apiBase, KRVN_MODS_PUBKEY: catalog.pubkey });
  const shot = (name) => page.screenshot({ path: path.join(shotDir, `${name}-${lang}.png`) });
  const sent = (cmd) => host.log.filter((l) => l === `call ${cmd}`).length;
  const tab = (view) => page.locator('.nav-link', { hasText: t(`sidebar.${view}`) }).first().click();
  try {
    await page.clock.install();
    await open();
    await page.getByLabel(t('auth.login'), { exact: true }).fill(SAMPLE_LOGIN);
    await page.getByLabel(t('auth.password'), { exact: true }).fill(SAMPLE_PASSWORD);
    await page.getByRole('button', { name: t('auth.submitLogin'), exact: true }).click();
    await page.getByTestId('news-hero').waitFor({ timeout: 30000 });

    // The header: the whole nickname beside the six tabs, the friends online after their tab.
    await page.getByTestId('nav-friends-online').waitFor({ timeout: 20000 });
    // Nothing of the player's line is cut or hidden under the first tab.
    const line = await page.getByTestId('nav').evaluate((nav) => {
      const box = (sel) => nav.querySelector(sel)?.getBoundingClientRect();
      const whole = (sel) => { const e = nav.querySelector(sel); return e !== null && e.scrollWidth <= e.clientWidth; };
      return { text: nav.querySelector('.nav-player')?.textContent, clear: box('.nav-player').right <= box('.nav-link').left,
        nick: whole('.nav-player-nick'), time: whole('.nav-player-time') };
    });
    check(line.text.startsWith('Commander · ') && line.clear && line.nick && line.time,
      `${lang}: the header shows the whole player line beside the tabs (${JSON.stringify(line)})`);
    check(await page.getByTestId('nav-friends-online').textContent() === '3', `${lang}: three friends online beside the tab`);

    // Account: profile, hangar, medals.
    await tab('account');
    await page.getByTestId('profile').waitFor();
    check((await page.locator('.account-nick').textContent()) === 'Commander', `${lang}: the profile names the player`);
    check((await page.locator('.stat').count()) === 7, `${lang}: seven statistics`);
    await page.waitForTimeout(300);
    await shot('account-profile');
    // A new password equal to the login is refused before anything is sent.
    const passwords = page.getByTestId('password-form').locator('input');
    await passwords.nth(0).fill('tanks2026go');
    await passwords.nth(1).fill(SAMPLE_LOGIN.toUpperCase());
    await passwords.nth(2).fill(SAMPLE_LOGIN.toUpperCase());
    await page.getByRole('button', { name: t('account.changePassword'), exact: true }).click();
    await page.getByText(t('auth.errors.weak_password'), { exact: true }).waitFor({ timeout: 5000 });
    check(sent('change_password') === 0, `${lang}: a password equal to the login is not sent`);
    await page.getByRole('button', { name: t('account.tab.hangar'), exact: true }).click();
    await page.getByTestId('vehicle').first().waitFor({ timeout: 20000 });
    check(sent('get_vehicles') === 1, `${lang}: the hangar loads when shown`);
    const brokenHidden = await page.waitForFunction(
      () => [...document.querySelectorAll('.vehicle-pic')].some((i) => i.style.visibility === 'hidden'),
      null, { timeout: 10000 }).then(() => true, () => false);
    check(brokenHidden, `${lang}: a vehicle picture that fails to load is hidden`);
    await page.waitForTimeout(500);
    await shot('account-hangar');
    await page.getByRole('button', { name: t('account.tab.medals'), exact: true }).click();
    await page.getByTestId('medals').waitFor({ timeout: 20000 });
    await page.waitForTimeout(500);
    await shot('account-medals');

    // Friends: loaded on show and again 30 s later; a search 300 ms after the last keystroke.
    // The page's clock stands still from just before the view starts its timer.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await tab('friends');
    await page.getByTestId('friend-row').first().waitFor({ timeout: 20000 });
    const loads = sent('get_friends');
    await page.clock.fastForward(29000);
    await page.waitForTimeout(300);
    check(sent('get_friends') === loads, `${lang}: no reload before 30 s`);
    await page.clock.fastForward(1000);
    await page.waitForTimeout(500);
    check(sent('get_friends') === loads + 1, `${lang}: a reload after 30 s (${sent('get_friends') - loads})`);
    const input = page.getByRole('textbox', { name: t('friends.addTitle') });
    await input.pressSequentially('Wo');
    await page.clock.fastForward(1000);
    await page.waitForTimeout(300);
    check(sent('search_players') === 0, `${lang}: two letters search nothing`);
    await input.pressSequentially('l');
    await page.clock.fastForward(299);
    await page.waitForTimeout(300);
    check(sent('search_players') === 0, `${lang}: no search before 300 ms`);
    await page.clock.fastForward(1);
    await page.getByTestId('friend-hits').waitFor({ timeout: 10000 });
    check(sent('search_players') === 1, `${lang}: one search 300 ms after the last keystroke`);
    await page.clock.resume();
    await shot('friends-search');
    await page.getByTestId('friend-hits').getByText('Wolfpack', { exact: true }).click();
    await page.locator('.toast', { hasText: t('friends.added', { nick: 'Wolfpack' }) }).waitFor({ timeout: 10000 });
    check(await page.getByTestId('friend-row').filter({ hasText: 'Wolfpack' }).count() === 1, `${lang}: the added friend is listed`);
    await page.waitForTimeout(300);
    await shot('friends');

    // Mods: the unverified one cannot be installed; the other installs with progress.
    await tab('mods');
    const sight = page.locator('[data-slug="big-sight"]');
    await sight.waitFor({ timeout: 20000 });
    check(await page.locator('[data-slug="old-hangar"] .mod-unverified').count() === 1, `${lang}: the unsigned mod is marked`);
    check(await page.locator('[data-slug="old-hangar"]').getByRole('button', { name: t('mods.install') }).isDisabled(),
      `${lang}: and cannot be installed`);
    await sight.getByRole('button', { name: 'Big Sight' }).click();
    await sight.getByTestId('mod-details').waitFor();
    await sight.getByRole('button', { name: t('mods.install') }).click();
    await sight.getByTestId('mod-progress').waitFor({ timeout: 10000 });
    const width = await sight.locator('.mod-progress-fill').evaluate((e) => e.style.width);
    check(/^\d+%$/.test(width), `${lang}: the install shows its progress (${width})`);
    await shot('mods-installing');
    await page.locator('.toast', { hasText: t('mods.installed', { name: 'Big Sight' }) }).waitFor({ timeout: 30000 });
    check(await sight.locator('.mod-badge.text-success').count() === 1, `${lang}: the mod shows as installed`);
    check(catalog.requests.filter((u) => u.startsWith('/files/big-sight/')).length === 3, `${lang}: its three files were fetched`);
    const refusal = t('mods.errConflictMod', { name: 'Big Sight' });
    await page.locator('[data-slug="sight-remix"]').getByRole('button', { name: t('mods.install') }).click();
    await page.locator('.toast.is-error', { hasText: refusal }).waitFor({ timeout: 20000 });
    check(true, `${lang}: a conflicting mod is refused with the other mod's name`);
    await page.waitForTimeout(300);
    await shot('mods');
    await sight.getByRole('button', { name: t('mods.remove') }).click();
    await page.locator('.toast', { hasText: t('mods.removed', { name: 'Big Sight' }) }).waitFor({ timeout: 20000 });
    check(await sight.getByRole('button', { name: t('mods.install') }).count() === 1, `${lang}: after removal it can be installed again`);

    // Signing out from the account view ends on the sign-in screen.
    await tab('account');
    await page.getByRole('button', { name: t('account.logout'), exact: true }).click();
    await page.getByText(t('auth.loginTitle'), { exact: true }).waitFor({ timeout: 20000 });
    check(await page.locator('.nav-link').count() === 1, `${lang}: signed out, only Support is left`);

    // The mock's vehicle and medal pictures live on an outside address that the run never
    // reaches: they fail to load and are hidden, as any broken picture is.
    const errors = consoleErrors.filter((m) => !m.startsWith('Failed to load resource'));
    check(errors.length === 0, `${lang}: no console errors (${errors.join(' | ')})`);

  } finally {
    await host.request({ cmd: 'logout', args: { all: false } });
    await close();
    await catalog.stop();
  }
}

mkdirSync(shotDir, { recursive: true });
try {
  await run('ru-RU');
  await run('en-GB');
} catch (e) {
  fail(e);
}
finish();
