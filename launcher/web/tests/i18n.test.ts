import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { errorText, KNOWN_CODES } from '../src/i18n/errorText';
import {
  applyLanguage, detectLanguage, i18n, languageDisplayName, LANGUAGES, resolveLanguage, setupI18n, TABLES,
} from '../src/i18n/i18n';
import { type FakeShell, installFakeShell, setLanguages } from './fakeShell';

function flatten(obj: object, prefix = ''): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(obj)) {
    if (v && typeof v === 'object') Object.assign(out, flatten(v, `${prefix}${k}.`));
    else out[prefix + k] = v;
  }
  return out;
}

describe('translation tables', () => {
  const flat = Object.fromEntries(LANGUAGES.map((l) => [l, flatten(TABLES[l])]));

  it('hold the same keys in every language, each a non-empty text', () => {
    const keys = Object.keys(flat.ru).sort();
    for (const lang of LANGUAGES) {
      expect(Object.keys(flat[lang]).sort()).toEqual(keys);
      for (const key of keys) {
        expect(typeof flat[lang][key], `${lang}:${key}`).toBe('string');
        expect((flat[lang][key] as string).trim(), `${lang}:${key}`).not.toBe('');
      }
    }
  });

  it('use the same placeholders in every language', () => {
    const names = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();
    for (const key of Object.keys(flat.ru)) {
      for (const lang of LANGUAGES) {
        expect(names(flat[lang][key] as string), `${lang}:${key}`).toEqual(names(flat.ru[key] as string));
      }
    }
  });

  // The meter's words open with a capital like the label they stand in for, in every language.
  it.each(LANGUAGES)('start the strength words with a capital (%s)', (lang) => {
    for (const level of ['label', 'weak', 'fair', 'good', 'strong']) {
      const word = flat[lang][`auth.strength.${level}`] as string;
      expect(word[0], `${lang}: ${word}`).toBe(word[0].toLocaleUpperCase(lang));
    }
  });

  it('carry a text for every code errorText can name', () => {
    for (const code of Object.keys(KNOWN_CODES)) expect(flat.en[`auth.errors.${code}`]).toBeDefined();
  });
});

describe('language detection', () => {
  it.each([
    [['be-BY', 'en-US'], 'ru'],
    [['de-DE', 'kk'], 'ru'],
    [['de-DE', 'pl-PL'], 'pl'],
    [['pt_BR'], 'en'],
    [['UK_ua'], 'uk'],
    [[], 'en'],
    [['', 'en-US'], 'en'],
  ])('%j gives %s', (languages, want) => {
    setLanguages(languages as string[]);
    expect(detectLanguage()).toBe(want);
  });

  it('falls back to the single preferred language', () => {
    setLanguages([], 'uk-UA');
    expect(detectLanguage()).toBe('uk');
  });

  it.each([['auto', 'pl'], ['', 'pl'], ['de', 'pl'], [undefined, 'pl'], ['uk', 'uk'], ['en', 'en']])(
    'resolves %j to %s when the system prefers Polish', (value, want) => {
      setLanguages(['pl-PL']);
      expect(resolveLanguage(value)).toBe(want);
    },
  );
});

describe('applyLanguage', () => {
  let shell: FakeShell;
  beforeEach(() => {
    setupI18n();
    shell = installFakeShell();
    shell.on('app_set_language', () => null);
  });

  it('switches the texts, tags the document and tells the backend the resolved code', async () => {
    setLanguages(['en-US']);
    applyLanguage('auto');
    expect(i18n.language).toBe('en');
    expect(document.documentElement.lang).toBe('en');
    applyLanguage('uk');
    expect(i18n.t('auth.submitLogin')).toBe('УВІЙТИ');
    applyLanguage('uk');
    expect(shell.calls).toEqual([
      { cmd: 'app_set_language', args: { lang: 'en' } },
      { cmd: 'app_set_language', args: { lang: 'uk' } },
      { cmd: 'app_set_language', args: { lang: 'uk' } },
    ]);
  });

  it('does not let a failed backend call escape', async () => {
    shell.on('app_set_language', () => Promise.reject('boom'));
    expect(() => applyLanguage('pl')).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(i18n.language).toBe('pl');
  });

  it('inserts values as they are and falls back to the key', () => {
    applyLanguage('en');
    expect(i18n.t('toast.error', { message: '<b>x</b> & y' })).toBe('Error: <b>x</b> & y');
    expect(i18n.t('no.such.key')).toBe('no.such.key');
    expect(i18n.t('friends.errors.nope', { defaultValue: '' })).toBe('');
  });
});

describe('errorText', () => {
  beforeEach(() => {
    setupI18n();
    installFakeShell().on('app_set_language', () => null);
    applyLanguage('en');
  });
  afterEach(() => applyLanguage('en'));
  const t = (key: string, values?: Record<string, unknown>) => i18n.t(key, values);

  it.each([
    [{ kind: 'rate_limited', message: 'slow', code: 'too_many_requests', retry_after: 30 },
      'Too many attempts. Retry in 30 s.', undefined],
    [{ kind: 'rate_limited', message: 'slow', code: 'too_many_requests', retry_after: 0 },
      'Too many attempts. Try again later.', undefined],
    [{ kind: 'rate_limited', message: 'slow', code: 'too_many_attempts' },
      '5 failed attempts — sign-in is blocked for 15 minutes.', undefined],
    [{ kind: 'api', message: 'Ник занят', status: 409, code: 'nick_taken' }, 'This nickname is taken', 'nickname'],
    [{ kind: 'validation', message: 'invalid_login', code: 'invalid_login' },
      'Login: 3–64 chars, letters, digits, _ . - @ +', 'login'],
    [{ kind: 'validation', message: ' weak_password ' },
      'Password: 8–128 chars, not digits only, not equal to the login', 'password'],
    [{ kind: 'validation', message: 'game_running', code: 'game_running' },
      'Something went wrong: game_running', undefined],
    [{ kind: 'network', message: 'network error: refused' }, 'Server unreachable. Check your connection.', undefined],
    [{ kind: 'unauthorized', message: 'unauthorized' }, 'Session expired, sign in again', undefined],
    [{ kind: 'api', message: 'The server says no', status: 400, code: 'odd' }, 'The server says no', undefined],
    [{ kind: 'api', message: '', status: 400, code: 'odd' }, 'Something went wrong: ', undefined],
    [{ kind: 'api', message: 'x', code: '' }, 'x', undefined],
    [{ kind: 'io', message: 'io error: disk full' }, 'Something went wrong: io error: disk full', undefined],
  ])('%j', (error, message, field) => {
    const got = errorText(error as never, t);
    expect(got.message).toBe(message);
    expect(got.field).toBe(field);
  });

  it('knows fifteen codes, each with its own text', () => {
    const codes = Object.keys(KNOWN_CODES);
    expect(codes).toHaveLength(15);
    for (const code of codes) {
      const got = errorText({ kind: 'api', message: 'm', code }, t);
      expect(got.message).toBe(i18n.t(`auth.errors.${code}`));
      expect(got.message).not.toBe(`auth.errors.${code}`);
    }
  });

  it('speaks the current language', () => {
    applyLanguage('ru');
    expect(errorText({ kind: 'network', message: '' }, t).message).toBe('Сервер недоступен. Проверьте соединение.');
  });
});

describe('languageDisplayName', () => {
  it('names a language in itself and returns an unknown code unchanged', () => {
    const want = new Intl.DisplayNames(['pl'], { type: 'language' }).of('pl')!;
    expect(languageDisplayName('pl')).toBe(want[0].toLocaleUpperCase('pl') + want.slice(1));
    expect(languageDisplayName('zz')).toBe('zz');
    expect(languageDisplayName('!!')).toBe('!!');
  });
});
