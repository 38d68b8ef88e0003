// The translation facility and the interface language.
import i18next, { type TFunction } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { invoke } from '../bridge/bridge';
import en from './locales/en.json';
import pl from './locales/pl.json';
import ru from './locales/ru.json';
import uk from './locales/uk.json';

export const LANGUAGES = ['ru', 'uk', 'pl', 'en'] as const;
export type Language = (typeof LANGUAGES)[number];
export const TABLES: Record<Language, object> = { ru, uk, pl, en };

export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value);
}

export function detectLanguage(): Language {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const entries = [...(nav?.languages ?? []), nav?.language].filter(
    (e): e is string => typeof e === 'string' && e !== '',
  );
  for (const entry of entries) {
    const primary = entry.toLowerCase().split(/[-_]/)[0];
    if (isLanguage(primary)) return primary;
    if (primary === 'be' || primary === 'kk') return 'ru';
  }
  return 'en';
}

export function resolveLanguage(value: unknown): Language {
  return isLanguage(value) ? value : detectLanguage();
}

export const i18n = i18next.createInstance();

export function setupI18n(): typeof i18n {
  if (!i18n.isInitialized) {
    void i18n.use(initReactI18next).init({
      resources: Object.fromEntries(
        LANGUAGES.map((l) => [l, { translation: TABLES[l] }]),
      ),
      lng: detectLanguage(),
      fallbackLng: ['en', 'ru'],
      interpolation: { escapeValue: false },
      returnNull: false,
      initAsync: false,
      react: { useSuspense: false },
      showSupportNotice: false,
    });
  }
  return i18n;
}

export function currentLanguage(): Language {
  return resolveLanguage(i18n.language);
}

export function applyLanguage(value: unknown): void {
  const lang = resolveLanguage(value);
  if (i18n.language !== lang) void i18n.changeLanguage(lang);
  if (typeof document !== 'undefined') document.documentElement.lang = lang;
  invoke('app_set_language', { lang }).catch(() => {});
}

export type Translate = TFunction;

export function languageDisplayName(code: string): string {
  try {
    const name = new Intl.DisplayNames([code], { type: 'language' }).of(code);
    if (!name || name === code) return code;
    const [first, ...rest] = Array.from(name);
    return first.toLocaleUpperCase(code) + rest.join('');
  } catch {
    return code;
  }
}

export const NATIVE_NAMES: Record<Language, string> = {
  ru: 'Русский',
  uk: 'Українська',
  pl: 'Polski',
  en: 'English',
};
