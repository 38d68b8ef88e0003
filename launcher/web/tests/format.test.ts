import { describe, expect, it } from 'vitest';
import {
  formatDate, formatDuration, formatNumber, formatPlayTime, formatSize, formatSpeed, localeFor, percentOf,
} from '../src/i18n/format';

// Expectations for locale digits come from Intl in the same engine, so they hold whatever ICU
// data the engine carries.
const num = (v: number, locale: string, digits = 1) =>
  new Intl.NumberFormat(locale, { maximumFractionDigits: digits }).format(v);

describe('formatSize', () => {
  it.each([
    [1023, 'ru', '1023 Б'],
    [1024, 'ru', '1 КБ'],
    [1536, 'ru', `${num(1.5, 'ru-RU')} КБ`],
    [1536, 'en', `${num(1.5, 'en-GB')} KB`],
    [5 * 1024 ** 3, 'pl', '5 GB'],
    [1024 ** 5, 'en', `${num(1024, 'en-GB')} TB`],
    [1536, 'de', `${num(1.5, 'en-GB')} КБ`],
    [-5, 'en', '0 B'],
    [Number.NaN, 'uk', '0 Б'],
    [12345678, 'en', `${num(12345678 / 1024 ** 2, 'en-GB')} MB`],
  ])('%s bytes in %s', (bytes, lang, want) => {
    expect(formatSize(bytes, lang)).toBe(want);
  });

  it('takes more fraction digits when asked', () => {
    expect(formatSize(1024 * 1.2345, 'en', 3)).toBe(`${num(1.2345, 'en-GB', 3)} KB`);
  });

  it('writes bytes without grouping even past a thousand', () => {
    expect(formatSize(1000, 'en')).toBe('1000 B');
  });
});

describe('formatSpeed', () => {
  it.each([
    ['ru', '/с'], ['uk', '/с'], ['pl', '/s'], ['en', '/s'],
  ])('%s ends in %s', (lang, suffix) => {
    expect(formatSpeed(2048, lang)).toBe(`${formatSize(2048, lang, 1)}${suffix}`);
  });
});

describe('formatDuration', () => {
  it.each([
    [undefined, 'ru', '—'],
    [null, 'en', '—'],
    [Number.POSITIVE_INFINITY, 'en', '—'],
    [59.6, 'ru', '1 мин'],
    [59.4, 'ru', '59 с'],
    [3600, 'ru', '1 ч 0 мин'],
    [3725, 'uk', '1 год 2 хв'],
    [125, 'uk', '2 хв'],
    [3725, 'pl', '1 godz. 2 min'],
    [5, 'pl', '5 s'],
    [3725, 'en', '1h 2m'],
    [42, 'en', '42s'],
    [-10, 'ru', '0 с'],
    [90, 'de', '1 min'],
  ])('%s s in %s', (seconds, lang, want) => {
    expect(formatDuration(seconds as number | undefined, lang)).toBe(want);
  });
});

describe('formatPlayTime', () => {
  it.each([
    [59, 'ru', '0 мин'],
    [3599, 'en', '59 min'],
    [3660, 'ru', '1 ч 1 мин'],
    [7260, 'uk', '2 год 1 хв'],
    [7260, 'pl', '2 godz. 1 min'],
    [7260, 'en', '2 h 1 min'],
  ])('%s s in %s', (seconds, lang, want) => {
    expect(formatPlayTime(seconds, lang)).toBe(want);
  });

  it.each(['ru', 'uk', 'pl', 'en'])('groups a thousand hours as the %s locale does', (lang) => {
    const hours = new Intl.NumberFormat(localeFor(lang)).format(1000);
    expect(formatPlayTime(3_600_000, lang).startsWith(hours + ' ')).toBe(true);
  });
});

describe('numbers, dates, percentages', () => {
  it.each([['ru', 'ru-RU'], ['uk', 'uk-UA'], ['pl', 'pl-PL'], ['en', 'en-GB'], ['xx', 'en-GB']])(
    'locale of %s', (lang, locale) => {
      expect(localeFor(lang)).toBe(locale);
      expect(formatNumber(1234567.5, lang)).toBe(new Intl.NumberFormat(locale).format(1234567.5));
    },
  );

  it('writes a long date and leaves a non-date alone', () => {
    const want = new Intl.DateTimeFormat('pl-PL', { day: 'numeric', month: 'long', year: 'numeric' })
      .format(new Date('2024-03-05T12:00:00Z'));
    expect(formatDate('2024-03-05T12:00:00Z', 'pl')).toBe(want);
    expect(formatDate('soon', 'pl')).toBe('soon');
  });

  it.each([[5, 0, 0], [5, undefined, 0], [150, 100, 100], [1, 3, 33], [-5, 10, 0], [2, 3, 67]])(
    'percentOf(%s, %s) = %s', (done, total, want) => {
      expect(percentOf(done, total)).toBe(want);
    },
  );
});
