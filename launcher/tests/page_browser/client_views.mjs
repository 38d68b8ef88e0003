// The client footer, the install dialog, the updates and settings views and the launcher's own
// update prompts in headless Chromium against the scripted backend, in Russian and in English.
// Screenshots go to the given folder for a person to look at.
//   node client_views.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { checker } from './host.mjs';
import { clientInfo, guest, LAUNCHER_CURRENT, launchFake, NEWS, SETTINGS, signedIn } from './fake.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail: failed, finish } = checker();

function table(lang) {
  const texts = JSON.parse(readFileSync(path.join(webDir, 'src/i18n/locales', `${lang}.json`), 'utf8'));
  return (key, values = {}) => {
    const text = key.split('.').reduce((node, part) => node?.[part], texts);
    return text.replace(/\{\{(\w+)\}\}/g, (_m, name) => String(values[name] ?? ''));
  };
}

const toastTexts = (page) => page.locator('.toast-text').allTextContents();

async function startUpOrder() {
  const fake = await launchFake(hostBin, webDir, 'en-GB', guest({
    get_settings: { ...SETTINGS, game_language: '' },
  }));
  try {
    await fake.open();
    await fake.waitForCall('report_start');
    await fake.waitForCall('get_client_info');
    const at = (line) => fake.log.indexOf(line);
    const show = at('call plugin:window|show');
    for (const cmd of ['get_settings', 'get_app_info', 'get_me']) {
      check(at(`answer ${cmd}`) >= 0 && at(`answer ${cmd}`) < show, `start-up: ${cmd} answered before the window was shown`);
    }
    check(at('call report_start') > at('answer plugin:window|show'), 'start-up: the start is reported after the show');
    const listens = fake.log.map((l, i) => [l, i]).filter(([l]) => l === 'answer plugin:event|listen');
    check(listens.length === 8 && listens.every(([, i]) => i < at('call get_client_info')),
      'start-up: the client info is read after the eight subscriptions stand');
    const choice = await fake.waitForCall('set_settings');
    check(choice.args.settings.game_language === 'en' && fake.sent('set_settings').length === 1,
      'start-up: with no game language stored, an installed client gets English once');
    check(fake.consoleErrors.length === 0, `start-up: no console errors (${fake.consoleErrors.join(' | ')})`);
  } finally {
    await fake.close();
  }
}

async function signedInViews(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const scenario = signedIn({
    get_client_info: clientInfo({ state: 'Ready' }),
    check_update: clientInfo({ state: 'Ready' }),
    inspect_install_dir: { path: '/home/player/Games/Korvane', absolute: true, has_client: false,
      free_bytes: 68_719_476_736, drive: null },
    start_update: null,
    pause_update: null,
    open_install_dir: null,
  });
  const fake = await launchFake(hostBin, webDir, locale, scenario);
  const { page } = fake;
  const shot = (name) => page.screenshot({ path: path.join(shotDir, `${name}-${lang}.png`) });
  const footerText = () => page.getByTestId('footer-text').textContent();
  const button = page.getByTestId('main-button');
  try {
    await fake.open();
    await page.getByTestId('client-footer').waitFor({ timeout: 60000 });
    await fake.waitForCall('check_update');
    await page.waitForFunction(() => document.querySelector('[data-testid=footer-text]')?.textContent?.includes('—'));
    check((await footerText()) === `${t('client.status.Ready')} — ${t('client.upToDate')}`, `${lang}: the footer shows a ready client`);
    check((await button.textContent()) === t('play.Ready'), `${lang}: the main button reads PLAY`);
    check((await page.getByTestId('server-line').textContent()).startsWith(t('server.online')), `${lang}: the server line`);
    await page.waitForTimeout(200);
    await shot('footer-ready');

    // A download in progress, then its end: one "ready" toast that goes 4 s later.
    await fake.emit('update://state', { state: 'Downloading' });
    await fake.emit('update://progress', { downloaded: 3_221_225_472, total: 16_106_127_360, speed_bps: 12_582_912,
      eta_s: 1024, current_file: 'res/packages/gui.pkg', phase: 'download' });
    await page.getByTestId('footer-stats').filter({ hasText: '20%' }).waitFor();
    check((await button.textContent()) === t('play.Downloading'), `${lang}: the button pauses a download`);
    check((await footerText()).includes(' · ~'), `${lang}: the footer shows the remaining time`);
    await shot('footer-downloading');
    await fake.emit('update://state', { state: 'Ready' });
    await page.locator('.toast').first().waitFor();
    await page.waitForTimeout(300);
    check(JSON.stringify(await toastTexts(page)) === JSON.stringify([t('toast.updateReady')]),
      `${lang}: Downloading → Ready toasts "${t('toast.updateReady')}" once`);
    await fake.clock.runFor(4000);
    await page.locator('.toast').waitFor({ state: 'detached' });
    check(true, `${lang}: the toast is gone 4 s later`);

    // Paused → Ready, and a game run, stay silent; an error toasts at once.
    await fake.emit('update://state', { state: 'Paused' });
    await fake.emit('update://state', { state: 'Ready' });
    await fake.emit('update://state', { state: 'Running' });
    await page.getByTestId('main-button').filter({ hasText: t('play.Running') }).waitFor();
    check(await button.isDisabled(), `${lang}: IN GAME is disabled`);
    await fake.emit('update://state', { state: 'Ready' });
    await page.waitForTimeout(400);
    check((await toastTexts(page)).length === 0, `${lang}: Paused → Ready and a game run toast nothing`);
    fake.reply('check_update', clientInfo({ state: 'NotInstalled' }, { local_version: null, installed_size: 0 }));
    fake.reply('get_client_info', clientInfo({ state: 'Error', message: 'some files were not downloaded' }));
    await fake.emit('update://state', { state: 'Error', message: 'some files were not downloaded' });
    await page.locator('.toast').first().waitFor();
    check((await toastTexts(page))[0] === t('toast.error', { message: 'some files were not downloaded' }),
      `${lang}: → Error toasts its message at once`);
    check((await button.textContent()) === t('play.Error'), `${lang}: the button offers RETRY`);
    await shot('footer-error');

    // RETRY: the check finds nothing installed, so the install dialog asks for the folder.
    await button.click();
    const dialog = page.getByTestId('install-dialog');
    await dialog.waitFor();
    await dialog.getByTestId('install-size').waitFor();
    check((await dialog.getByTestId('install-folder').textContent()) === '/home/player/Games/Korvane',
      `${lang}: the dialog starts with the stored folder`);
    await fake.clock.runFor(5000);
    await shot('install-dialog');
    await dialog.getByRole('button', { name: t('install.start'), exact: true }).click();
    await fake.waitForCall('start_update');
    await dialog.waitFor({ state: 'detached' });
    check(fake.sent('set_settings').length === 0, `${lang}: the stored folder starts the download without a save`);
    check(fake.log.indexOf('call check_update', fake.log.indexOf('event update://state')) >= 0,
      `${lang}: RETRY checked before it asked`);

    // The updates and settings views.
    fake.reply('get_client_info', clientInfo({ state: 'UpdateAvailable', version: '1.5.0' },
      { remote_version: '1.5.0', pending_files: 214, pending_size: 1_288_490_189 }));
    await fake.emit('update://state', { state: 'UpdateAvailable', version: '1.5.0' });
    await page.locator('.nav-link', { hasText: t('sidebar.updates') }).click();
    await page.getByTestId('updates').waitFor();
    await page.getByText('214 · ', { exact: false }).waitFor();
    await fake.clock.runFor(5000);
    await shot('updates');
    await page.locator('.nav-link', { hasText: t('sidebar.settings') }).click();
    await page.getByTestId('settings').waitFor();
    await page.waitForTimeout(200);
    await shot('settings');
    await page.getByLabel(t('settings.speedLimit')).selectOption('5120');
    const saved = await fake.waitForCall('set_settings');
    check(saved.args.settings.download_limit_kbps === 5120 && saved.args.settings.install_dir === '/home/player/Games/Korvane',
      `${lang}: a new speed limit sends the whole record`);
    await page.locator('.toast').filter({ hasText: t('settings.saved') }).waitFor();
    check(true, `${lang}: the change is confirmed`);

    // An optional launcher update: a strip under the header that "Later" puts off.
    await fake.emit('launcher-update://info', { ...LAUNCHER_CURRENT, available: true, version: '0.1.26', size: 9_437_184 });
    const banner = page.getByTestId('launcher-banner');
    await banner.waitFor();
    check((await banner.textContent()).includes(t('launcherUpdate.available', { version: '0.1.26' })),
      `${lang}: the banner offers the new version`);
    await page.waitForTimeout(200);
    await shot('launcher-banner');
    await banner.getByRole('button', { name: t('launcherUpdate.later') }).click();
    await banner.waitFor({ state: 'detached' });
    check(true, `${lang}: Later hides the banner`);

    // A launcher that must be updated: the dialog covers everything and cannot be closed.
    await fake.emit('launcher-update://info', { ...LAUNCHER_CURRENT, available: true, version: '0.2.0',
      notes: 'Faster downloads.\nA new settings view.', size: 9_437_184, mandatory: true, min_version: '0.2.0',
      must_update: true });
    const required = page.getByTestId('required-update');
    await required.waitFor();
    const startsBefore = fake.sent('start_update').length;
    await page.keyboard.press('Escape');
    await page.mouse.click(40, 200);
    const box = await button.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.waitForTimeout(300);
    check(await required.isVisible(), `${lang}: Escape and a click beside it leave the required-update dialog`);
    check(fake.sent('start_update').length === startsBefore, `${lang}: the footer's button cannot be reached under it`);
    check((await required.textContent()).includes(t('launcherUpdate.requiredText', { current: '0.1.25', version: '0.2.0' })),
      `${lang}: the dialog names both versions`);
    await shot('required-update');
    check(fake.consoleErrors.length === 0, `${lang}: no console errors (${fake.consoleErrors.join(' | ')})`);
  } finally {
    await fake.close();
  }
}

// Every dialog holds the keyboard while it shows: Tab and Shift+Tab stay inside it, and a player
// who presses Enter and Space wherever the focus lands sends no command of the frame behind it.
async function dialogsHoldTheKeyboard(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const notInstalled = clientInfo({ state: 'NotInstalled' }, { local_version: null, installed_size: 0 });
  const fake = await launchFake(hostBin, webDir, locale, signedIn({
    get_client_info: notInstalled,
    check_update: notInstalled,
    // A relative folder keeps "Install" disabled, so no key in the dialog starts a download.
    inspect_install_dir: { path: 'Games', absolute: false, has_client: false, free_bytes: null, drive: null },
    pick_install_dir: null,
    launch_game: null,
    start_update: null,
  }));
  const { page } = fake;
  const insideDialog = () => page.evaluate(() => document.activeElement?.closest('[role=dialog]') !== null);
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName.toLowerCase()}.${el.className} "${(el.textContent ?? '').trim().slice(0, 24)}"` : 'nothing';
  });
  // Presses Tab (Shift+Tab every fourth time) many times; wherever the focus lands outside the
  // dialog, Enter and Space are pressed as a player would. `own` are the dialog's own commands.
  async function hammer(what, own, pressInside) {
    const from = fake.calls.length;
    const escaped = new Set();
    check(await insideDialog(), `${lang}: ${what}: the focus moves into the dialog (${await focused()})`);
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press(i % 4 === 3 ? 'Shift+Tab' : 'Tab');
      if (await insideDialog()) {
        if (!pressInside) continue;
      } else {
        escaped.add(await focused());
      }
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
    }
    await page.waitForTimeout(200);
    const foreign = fake.calls.slice(from).map((c) => c.cmd).filter((c) => !own.includes(c));
    check(escaped.size === 0, `${lang}: ${what}: Tab never leaves the dialog (${[...escaped].join(', ')})`);
    check(foreign.length === 0, `${lang}: ${what}: no command of the frame behind it (${foreign.join(', ')})`);
  }
  try {
    await fake.open();
    await page.getByTestId('client-footer').waitFor({ timeout: 60000 });
    await fake.waitForCall('check_update');

    // The news dialog, opened from a card with the keyboard; Escape gives the focus back to it.
    const card = page.locator('.news-card[role=button]').first();
    await card.focus();
    await page.keyboard.press('Enter');
    await page.getByTestId('news-dialog').waitFor();
    await hammer('news dialog', [], false);
    await page.keyboard.press('Escape');
    await page.getByTestId('news-dialog').waitFor({ state: 'detached' });
    check(await card.evaluate((el) => el === document.activeElement), `${lang}: news dialog: the focus goes back to the card`);

    // The install dialog, opened by the main button.
    const button = page.getByTestId('main-button');
    await button.filter({ hasText: t('play.NotInstalled') }).waitFor();
    await button.click();
    const install = page.getByTestId('install-dialog');
    await install.waitFor();
    await fake.waitForCall('inspect_install_dir');
    const folderIcon = await install.getByRole('button', { name: t('install.change') }).locator('svg').boundingBox();
    check(folderIcon.width === 13 && folderIcon.height === 13,
      `${lang}: install dialog: the folder icon is drawn at the 13 px it asks for (${folderIcon.width})`);
    await hammer('install dialog', ['pick_install_dir', 'inspect_install_dir'], false);
    await install.getByRole('button', { name: t('common.cancel'), exact: true }).click();
    await install.waitFor({ state: 'detached' });

    // The required update over a ready client: PLAY is right under it.
    fake.reply('get_client_info', clientInfo({ state: 'Ready' }));
    await fake.emit('update://state', { state: 'Ready' });
    await button.filter({ hasText: t('play.Ready') }).waitFor();
    await button.focus();
    const required = { ...LAUNCHER_CURRENT, current: '0.1.25', min_version: '0.2.0', must_update: true };
    fake.reply('check_launcher_update', required);
    await fake.emit('launcher-update://info', required);
    await page.getByTestId('required-update').waitFor();
    await hammer('required-update dialog', ['check_launcher_update'], true);
    check(fake.sent('launch_game').length === 0, `${lang}: required-update dialog: PLAY under it is never pressed`);
    check(await page.getByTestId('required-update').isVisible(), `${lang}: required-update dialog: it stays`);
    // The caption stays usable (the window can be moved, minimised and closed), its Settings
    // button does not: it would change the view behind the dialog.
    const caption = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.caption > *')]
      .map((el) => [el.className, el.closest('[inert]') !== null])));
    check(!caption['caption-title'] && !caption['sysbtn sysbtn-min'] && !caption['sysbtn sysbtn-close']
      && caption['sysbtn sysbtn-opt'], `${lang}: required-update dialog: only the caption's Settings button is inert (${JSON.stringify(caption)})`);
    await page.locator('.sysbtn-min').click();
    await fake.waitForCall('plugin:window|minimize');
    // Tab puts the focus on the dialog's one button, where the ring shows in the screenshot.
    await page.keyboard.press('Tab');
    check((await focused()).includes(t('common.retry')), `${lang}: required-update dialog: Tab reaches Retry`);
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shotDir, `required-update-focus-${lang}.png`) });
    check(fake.consoleErrors.length === 0, `${lang}: dialogs: no console errors (${fake.consoleErrors.join(' | ')})`);
  } finally {
    await fake.close();
  }
}

// The sign-in and registration forms with their errors: marked for assistive tools, the eye
// buttons no tab stops, the unticked rules box outlined. Screenshots for a person to look at.
async function signInForms(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const fake = await launchFake(hostBin, webDir, locale, guest());
  const { page } = fake;
  try {
    await fake.open();
    const login = page.getByTestId('login-form');
    await login.waitFor({ timeout: 60000 });
    await page.getByLabel(t('auth.login'), { exact: true }).fill('commander@korvane.pro');
    await login.getByRole('button', { name: t('auth.submitLogin') }).click();
    const password = page.getByLabel(t('auth.password'), { exact: true });
    await login.getByText(t('auth.errors.required')).waitFor();
    check(await password.getAttribute('aria-invalid') === 'true', `${lang}: sign-in: the empty password is marked invalid`);
    await password.focus();
    await page.keyboard.press('Tab');
    check(await login.getByRole('button', { name: t('auth.submitLogin') }).evaluate((el) => el === document.activeElement),
      `${lang}: sign-in: Tab goes from the password past its eye button to the submit`);
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shotDir, `sign-in-error-${lang}.png`) });

    await page.getByRole('button', { name: t('auth.tabRegister') }).click();
    const form = page.getByTestId('register-form');
    await form.waitFor();
    await page.getByLabel(t('auth.nickname')).fill('Tanker_1');
    await page.getByLabel(t('auth.email')).fill('tanker@example.com');
    await page.getByLabel(t('auth.password'), { exact: true }).fill('Secret-pass1');
    await page.getByLabel(t('auth.passwordRepeat')).fill('Secret-pass1');
    await form.getByRole('button', { name: t('auth.submitRegister') }).click();
    await form.getByText(t('auth.errors.rules_required')).waitFor();
    const outline = await form.locator('.wg-check').evaluate((el) => {
      const s = getComputedStyle(el);
      return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;
    });
    check(outline === '1px solid rgb(217, 48, 44)', `${lang}: registration: the unticked rules box is outlined (${outline})`);
    // Where the texts themselves start, padding aside.
    const textLeft = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return range.getClientRects()[0].left;
    };
    const label = await form.locator('.check-field > span:last-child').evaluate(textLeft);
    const line = await form.getByText(t('auth.errors.rules_required')).evaluate(textLeft);
    check(Math.abs(label - line) < 1, `${lang}: registration: the rules error is indented to the label (${line} / ${label})`);
    check(fake.sent('register').length === 0 && fake.sent('login').length === 0, `${lang}: nothing was sent`);
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shotDir, `register-rules-${lang}.png`) });
    check(fake.consoleErrors.length === 0, `${lang}: sign-in forms: no console errors (${fake.consoleErrors.join(' | ')})`);
  } finally {
    await fake.close();
  }
}

// Picture addresses of news items go into the style escaped: one holding `"` and `)` stays one
// address. (The pictures themselves are refused by the route, so their loads fail.)
async function pictureAddresses() {
  const hero = 'http://127.0.0.1:9/pic/hero"x).png';
  const small = 'http://127.0.0.1:9/pic/a)b".png';
  const items = NEWS.items.map((item, i) => ({ ...item, image_url: i === 0 ? hero : i === 1 ? small : null }));
  const fake = await launchFake(hostBin, webDir, 'en-GB', signedIn({ fetch_news: { ...NEWS, items } }));
  const { page } = fake;
  try {
    await fake.open();
    await page.getByTestId('news-hero').waitFor({ timeout: 60000 });
    const heroStyle = await page.getByTestId('news-hero').evaluate((el) => getComputedStyle(el).backgroundImage);
    const stripStyle = await page.locator('.news-card-strip').first().evaluate((el) => getComputedStyle(el).backgroundImage);
    check(heroStyle.startsWith('linear-gradient') && heroStyle.includes('pic/hero%22x).png'),
      `pictures: the hero keeps its shade and its whole address (${heroStyle})`);
    check(stripStyle.includes('pic/a)b%22.png'), `pictures: a card keeps its whole address (${stripStyle})`);
  } finally {
    await fake.close();
  }
}

mkdirSync(shotDir, { recursive: true });
try {
  await startUpOrder();
  await signedInViews('ru-RU');
  await signedInViews('en-GB');
  await dialogsHoldTheKeyboard('ru-RU');
  await dialogsHoldTheKeyboard('en-GB');
  await signInForms('ru-RU');
  await signInForms('en-GB');
  await pictureAddresses();
} catch (e) {
  failed(e);
}
finish();
