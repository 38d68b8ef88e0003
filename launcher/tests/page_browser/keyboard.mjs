// The page by keyboard and at rest, in headless Chromium against the scripted backend: the focus
// ring on every check box, a long news text scrolled from the keyboard, keyboard changes of the
// selects, a news card opened by Space, a half-typed folder under a dialog, the buttons' sizes,
// and no animation running on any view once it has its answers. Screenshots go to the given
// folder for a person to look at; the animations found are printed per view.
//   node keyboard.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { checker } from './host.mjs';
import { clientInfo, fail, guest, LAUNCHER_CURRENT, launchFake, NEWS, SETTINGS, signedIn, USER } from './fake.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail: failed, finish } = checker();
const RING = '1px solid rgb(227, 140, 2)';

function table(lang) {
  const texts = JSON.parse(readFileSync(path.join(webDir, 'src/i18n/locales', `${lang}.json`), 'utf8'));
  return (key, values = {}) => {
    const text = key.split('.').reduce((node, part) => node?.[part], texts);
    return text.replace(/\{\{(\w+)\}\}/g, (_m, name) => String(values[name] ?? ''));
  };
}

const LONG_BODY = Array.from({ length: 40 }, (_, i) =>
  `${i + 1}. ${'The garage loads faster and the battle results come sooner. '.repeat(3)}`).join('\n\n');
const LONG_NEWS = { ...NEWS, items: NEWS.items.map((item, i) => (i === 0 ? { ...item, body: LONG_BODY } : item)) };

const focusedInfo = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return el ? `${el.tagName.toLowerCase()}.${el.className} "${(el.textContent ?? '').trim().slice(0, 24)}"` : 'nothing';
});

// The ring a focused check box shows on its drawn box.
const boxRing = (page) => page.evaluate(() => {
  const input = document.activeElement;
  if (!(input instanceof HTMLInputElement) || input.type !== 'checkbox') return null;
  const box = input.parentElement.querySelector('.wg-check');
  const s = getComputedStyle(box);
  return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`;
});

// Tab from the top of the page through every stop, collecting the check boxes reached.
async function tabThroughCheckBoxes(page, limit = 80) {
  await page.evaluate(() => document.activeElement?.blur());
  const rings = new Map();
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const name = await page.evaluate(() => {
      const el = document.activeElement;
      return el instanceof HTMLInputElement && el.type === 'checkbox' ? el.closest('label').textContent.trim() : null;
    });
    if (name !== null && !rings.has(name)) rings.set(name, await boxRing(page));
  }
  return rings;
}

async function checkBoxes(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const fake = await launchFake(hostBin, webDir, locale, signedIn({ fetch_news: LONG_NEWS }));
  const { page } = fake;
  try {
    await fake.open();
    await page.getByTestId('client-footer').waitFor({ timeout: 60000 });
    await page.locator('.nav-link', { hasText: t('sidebar.settings') }).click();
    await page.getByTestId('settings').waitFor();
    const count = await page.locator('input[type=checkbox]').count();
    const rings = await tabThroughCheckBoxes(page);
    // The relay (footer and settings), Vulkan and the three general switches.
    check(count === 6 && rings.size === count, `${lang}: Tab reaches all ${count} check boxes (${[...rings.keys()].join(' | ')})`);
    for (const [name, ring] of rings) check(ring === RING, `${lang}: focused "${name.slice(0, 30)}" shows the ring on its box (${ring})`);
    // A click draws no ring: it is the keyboard's.
    const minimize = page.locator('.toggle-row', { hasText: t('settings.minimizeOnLaunch') });
    await minimize.click();
    await fake.waitForCall('set_settings');
    const clicked = await minimize.locator('.wg-check').evaluate((el) => getComputedStyle(el).outlineStyle);
    check(clicked === 'none', `${lang}: a clicked check box shows no ring (${clicked})`);
    await page.locator('.toast').first().waitFor();
    await page.evaluate(() => document.querySelector('.toast-close')?.click());
    await minimize.locator('input').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    check((await boxRing(page)) === RING, `${lang}: back by keyboard, the ring shows again`);
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(shotDir, `focus-check-box-${lang}.png`) });
    const card = await minimize.evaluate((el) => el.closest('.card').getBoundingClientRect().toJSON());
    await page.screenshot({ path: path.join(shotDir, `focus-check-box-close-${lang}.png`),
      clip: { x: card.x, y: card.y, width: Math.min(card.width, 640), height: card.height } });
  } finally {
    await fake.close();
  }

  // The rules box of the registration form.
  const guestFake = await launchFake(hostBin, webDir, locale, guest());
  try {
    await guestFake.open();
    await guestFake.page.getByRole('button', { name: t('auth.tabRegister') }).click();
    await guestFake.page.getByTestId('register-form').waitFor({ timeout: 60000 });
    const rings = await tabThroughCheckBoxes(guestFake.page, 20);
    check(rings.size === 1 && [...rings.values()][0] === RING, `${lang}: the rules box shows the ring (${[...rings.values()]})`);
  } finally {
    await guestFake.close();
  }
}

async function longNews(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const fake = await launchFake(hostBin, webDir, locale, signedIn({ fetch_news: LONG_NEWS }));
  const { page } = fake;
  try {
    await fake.open();
    const readMore = page.getByTestId('news-hero').getByRole('button', { name: t('news.readMore') });
    await readMore.waitFor({ timeout: 60000 });
    await readMore.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByTestId('news-dialog');
    await dialog.waitFor();
    const text = dialog.locator('.news-dialog-text');
    const stops = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      stops.push(await page.evaluate(() => document.activeElement.className));
    }
    check(JSON.stringify(stops) === JSON.stringify(['dialog-close', 'news-dialog-text selectable', 'btn-light is-small flex center gap4', 'dialog-close']),
      `${lang}: Tab goes round the cross, the text and the button (${stops.join(' | ')})`);
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    check(await text.evaluate((el) => el === document.activeElement), `${lang}: Shift+Tab comes back to the text`);
    const ring = await text.evaluate((el) => { const s = getComputedStyle(el); return `${s.outlineWidth} ${s.outlineStyle} ${s.outlineColor}`; });
    check(ring === RING, `${lang}: the focused text shows the ring (${ring})`);
    const scrollable = await text.evaluate((el) => el.scrollHeight > el.clientHeight + 100);
    check(scrollable, `${lang}: the long text is taller than its block`);
    await page.keyboard.press('PageDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    const top = await text.evaluate((el) => el.scrollTop);
    check(top > 100, `${lang}: PageDown and the arrows scroll it (${top})`);
    await page.keyboard.press('End');
    await page.waitForTimeout(300);
    const end = await text.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
    check(end, `${lang}: End reaches its last line`);
    await page.keyboard.press('Home');
    await page.keyboard.press('PageDown');
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(shotDir, `news-long-scrolled-${lang}.png`) });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    check(await readMore.evaluate((el) => el === document.activeElement), `${lang}: Escape gives the focus back to Read more`);

    // A small card opens by Space as a button does, without scrolling the view.
    const card = page.locator('.news-card[role=button]').first();
    await card.focus();
    await page.keyboard.press('Space');
    await dialog.waitFor();
    check(true, `${lang}: Space opens a news card`);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    check(await page.evaluate(() => document.querySelector('.main-area').scrollTop) === 0, `${lang}: and scrolled nothing`);
  } finally {
    await fake.close();
  }
}

// The arrows on a closed list save nothing until Enter or leaving it; a half-typed folder is not
// saved when a dialog takes the focus from its field.
async function settingsKeys() {
  const fake = await launchFake(hostBin, webDir, 'en-GB', signedIn({
    get_client_info: clientInfo({ state: 'Ready' }), check_update: clientInfo({ state: 'Ready' }),
  }));
  const { page } = fake;
  const saves = () => fake.sent('set_settings').map((c) => c.args.settings);
  try {
    await fake.open();
    await page.getByTestId('client-footer').waitFor({ timeout: 60000 });
    await fake.waitForCall('set_settings').catch(() => {});
    await page.locator('.nav-link', { hasText: 'Settings' }).click();
    await page.getByTestId('settings').waitFor();
    const before = saves().length;
    const speed = page.getByLabel('Speed limit');
    await speed.focus();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    check(saves().length === before && (await speed.inputValue()) === '2048',
      `settings: two arrows move the speed list and save nothing (${saves().length - before}, ${await speed.inputValue()})`);
    await page.keyboard.press('Enter');
    await fake.waitForCall('set_settings', before + 1);
    check(saves().length === before + 1 && saves().at(-1).download_limit_kbps === 2048, 'settings: Enter saves the choice once');

    const language = page.getByLabel('Game language');
    await language.focus();
    await page.keyboard.press('ArrowUp');
    await page.waitForTimeout(300);
    check(saves().length === before + 1 && fake.sent('get_client_info').length >= 1,
      'settings: an arrow on the game language asks for no download');
    await page.keyboard.press('Tab');
    await fake.waitForCall('set_settings', before + 2);
    check(saves().at(-1).game_language === 'ru', 'settings: leaving the list saves its choice');

    const folder = page.getByLabel('Game folder');
    await folder.fill('/home/player/Gam');
    const saved = saves().length;
    await fake.emit('launcher-update://info', { ...LAUNCHER_CURRENT, min_version: '0.2.0', must_update: true });
    await page.getByTestId('required-update').waitFor();
    await page.waitForTimeout(400);
    check(saves().length === saved, `settings: the required-update dialog taking the focus saves no half-typed folder (${saves().length - saved})`);
    check((await folder.inputValue()) === '/home/player/Gam', 'settings: the field keeps what was typed');
  } finally {
    await fake.close();
  }
}

// The button control's sizes: the plain link, the light button at its two sizes.
async function buttons() {
  const fake = await launchFake(hostBin, webDir, 'en-GB', guest({ get_me: { user: USER, offline: false } }));
  const { page } = fake;
  const look = (locator) => locator.evaluate((el) => {
    const s = getComputedStyle(el);
    return { height: el.getBoundingClientRect().height, size: s.fontSize, family: s.fontFamily, upper: s.textTransform,
      padding: s.paddingLeft };
  });
  try {
    await fake.open();
    await page.getByTestId('news-hero').waitFor({ timeout: 60000 });
    const link = await look(page.getByRole('button', { name: 'Refresh' }));
    check(link.size === '12px' && link.family.startsWith('Tahoma') && link.upper === 'none',
      `buttons: the link is plain 12 px body text (${JSON.stringify(link)})`);
    const small = await look(page.getByTestId('news-hero').getByRole('button', { name: 'Read more' }));
    check(small.height === 24 && small.size === '14px', `buttons: a small light button is 24 px high with 14 px text (${JSON.stringify(small)})`);
    await fake.emit('launcher-update://info', { ...LAUNCHER_CURRENT, available: true, version: '0.2.0', min_version: '0.2.0',
      must_update: true });
    const md = await look(page.getByTestId('required-update').getByRole('button', { name: 'Update' }));
    check(md.height === 28 && md.size === '15px' && md.padding === '20px',
      `buttons: a light button of the default size is 28 px high, 15 px text, 20 px padding (${JSON.stringify(md)})`);
  } finally {
    await fake.close();
  }
}

// Every view, signed in and out, online and offline: once its answers are in, nothing moves.
const OFFLINE = {
  fetch_status: fail({ kind: 'network', message: 'network error: unreachable' }),
  measure_ping: fail({ kind: 'network', message: 'network error: unreachable' }),
  fetch_news: { ...NEWS, from_cache: true, error: 'network error: unreachable' },
  check_launcher_update: fail({ kind: 'network', message: 'network error: unreachable' }),
  get_friends: fail({ kind: 'network', message: 'network error: unreachable' }),
  get_vehicles: fail({ kind: 'network', message: 'network error: unreachable' }),
  get_medals: fail({ kind: 'network', message: 'network error: unreachable' }),
  mods_list: fail({ kind: 'network', message: 'network error: unreachable' }),
};
const ONLINE = {
  get_vehicles: { dbid: USER.dbid, has_played: true, count: 0, slots: 0, by_nation: {}, by_class: {}, by_level: {},
    mastery_counts: {}, vehicles: [] },
  get_medals: { dbid: USER.dbid, has_played: true, total: 0, medals: [],
    mastery: { ace: 0, first_class: 0, second_class: 0, third_class: 0 }, mastery_levels: [], mastery_vehicles: [] },
  mods_list: { client_version: '1.4.0', install_dir: SETTINGS.install_dir, game_running: false, mods: [] },
};
const PROFILE_GONE = {
  get_friends: fail({ kind: 'api', status: 503, message: 'profile unavailable', code: 'profile_unavailable' }),
};

async function stillViews(name, scenario, signedInViews) {
  const fake = await launchFake(hostBin, webDir, 'en-GB', scenario);
  const { page } = fake;
  const running = () => page.evaluate(() => document.getAnimations()
    .filter((a) => a.playState === 'running')
    .map((a) => `${a.animationName ?? a.transitionProperty ?? 'animation'} on .${(a.effect?.target?.className ?? '').split(' ').join('.')}`));
  const found = {};
  try {
    await fake.open();
    await fake.waitForCall('check_launcher_update');
    const views = signedInViews ? ['News', 'Account', 'Friends', 'Mods', 'Updates', 'Settings'] : ['sign-in'];
    for (const view of views) {
      if (signedInViews) await page.locator('.nav-link', { hasText: view }).click();
      // The answers land and a toast's entrance ends; a failed reload waits its 30 s.
      await page.waitForTimeout(1500);
      const now = await running();
      found[view] = now;
      check(now.length === 0, `still views: ${name}: ${view}: nothing moves (${now.join(', ') || 'none'})`);
    }
  } finally {
    await fake.close();
  }
  console.log(`animations ${name}: ${JSON.stringify(found)}`);
}

mkdirSync(shotDir, { recursive: true });
try {
  await checkBoxes('ru-RU');
  await checkBoxes('en-GB');
  await longNews('ru-RU');
  await longNews('en-GB');
  await settingsKeys();
  await buttons();
  await stillViews('signed in, online', signedIn(ONLINE), true);
  await stillViews('signed in, offline', signedIn({ ...ONLINE, ...OFFLINE, get_me: { user: USER, offline: true } }), true);
  await stillViews('signed in, no game profile', signedIn({ ...ONLINE, ...PROFILE_GONE }), true);
  await stillViews('signed out, online', guest(), false);
  await stillViews('signed out, offline', guest(OFFLINE), false);
} catch (e) {
  failed(e);
}
finish();
