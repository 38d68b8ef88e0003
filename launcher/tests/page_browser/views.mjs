// What a player sees, in headless Chromium against the real backend on the offline mock behind
// krvn-pagehost: registration errors, signing in, the news and the news dialog, in Russian and
// in English. Screenshots go to the given folder for a person to look at.
//   node views.mjs <krvn-pagehost> <launcher/web> <screenshot folder>
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { checker, launch } from './host.mjs';

const [hostBin, webDir, shotDir] = process.argv.slice(2);
const { check, fail, finish } = checker();
const SAMPLE_LOGIN = 'commander@korvane.pro';
const SAMPLE_PASSWORD = 'tanks2026go';

function table(lang) {
  const texts = JSON.parse(readFileSync(path.join(webDir, 'src/i18n/locales', `${lang}.json`), 'utf8'));
  return (key) => key.split('.').reduce((node, part) => node?.[part], texts);
}

async function run(locale) {
  const lang = locale.slice(0, 2);
  const t = table(lang);
  const { host, page, consoleErrors, open, close } = await launch(hostBin, webDir, locale);
  const shot = (name) => page.screenshot({ path: path.join(shotDir, `${name}-${lang}.png`) });
  const sent = (cmd) => host.log.filter((l) => l === `call ${cmd}`).length;
  try {
    await open();
    await page.getByText(t('auth.loginTitle'), { exact: true }).waitFor({ timeout: 60000 });
    await page.locator('.caption-status').filter({ hasText: /\S/ }).waitFor({ timeout: 20000 });
    check((await page.locator('.caption-status').textContent()).startsWith('- '),
      `${lang}: the caption shows the server state after the poll`);

    // Registration: every field empty gives four errors and sends nothing.
    await page.locator('.auth-title-row').getByRole('button', { name: t('auth.tabRegister'), exact: true }).click();
    await page.getByRole('button', { name: t('auth.submitRegister'), exact: true }).click();
    await page.locator('.field-error').nth(3).waitFor({ timeout: 5000 });
    check(await page.locator('.field-error').count() === 4, `${lang}: four errors for an empty registration`);
    check(sent('register') === 0, `${lang}: nothing sent for an empty registration`);
    await shot('register-errors');

    // The mock's own account holds the nickname: the server's answer shows at that field.
    await page.getByLabel(t('auth.nickname'), { exact: true }).fill('Commander');
    await page.getByLabel(t('auth.email'), { exact: true }).fill('new.player@example.com');
    await page.getByLabel(t('auth.password'), { exact: true }).fill('Secret-pass1');
    await page.getByLabel(t('auth.passwordRepeat'), { exact: true }).fill('Secret-pass1');
    await page.locator('.check-field .wg-check').click();
    await page.getByRole('button', { name: t('auth.submitRegister'), exact: true }).click();
    const nickField = page.locator('.field', { has: page.getByLabel(t('auth.nickname'), { exact: true }) });
    await nickField.locator('.field-error').waitFor({ timeout: 20000 });
    check(await nickField.locator('.field-error').textContent() === t('auth.errors.nick_taken'),
      `${lang}: a taken nickname shows at the nickname field`);
    check(await page.locator('.field-error').count() === 1, `${lang}: and only there`);
    await shot('register-nick-taken');

    // Signing in with the sample account opens the news.
    await page.locator('.auth-title-row').getByRole('button', { name: t('auth.tabLogin'), exact: true }).click();
    await page.getByLabel(t('auth.login'), { exact: true }).fill(SAMPLE_LOGIN);
    await page.getByLabel(t('auth.password'), { exact: true }).fill(SAMPLE_PASSWORD);
    await page.getByRole('button', { name: t('auth.submitLogin'), exact: true }).click();
    await page.getByTestId('news-hero').waitFor({ timeout: 30000 });
    check(await page.locator('.nav-link').count() === 7, `${lang}: six tabs and Support once signed in`);
    check(await page.locator('.nav-link.is-active').textContent() === t('sidebar.news'), `${lang}: the news tab is active`);
    check((await page.getByTestId('nav-player').textContent()).startsWith('Commander'),
      `${lang}: the header names the player`);
    const cards = await page.getByTestId('news-card').count();
    check(cards >= 1 && cards <= 3, `${lang}: one to three small cards beside the featured one (${cards})`);
    await page.locator('.sysbtn-opt').waitFor();
    await page.waitForTimeout(300);
    await shot('news');

    // The featured item's full text opens in the dialog; Escape closes it.
    await page.getByTestId('news-hero').getByRole('button', { name: t('news.readMore') }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor({ timeout: 5000 });
    check(await dialog.locator('.news-dialog-text p').count() >= 2, `${lang}: the dialog shows the text in paragraphs`);
    await shot('news-dialog');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: 5000 });
    check(true, `${lang}: Escape closes the dialog`);

    check(consoleErrors.length === 0, `${lang}: no console errors (${consoleErrors.join(' | ')})`);
  } finally {
    // The session's tokens live in the keyring the runs share: the next run starts as a guest.
    await host.request({ cmd: 'logout', args: { all: false } });
    await close();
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
