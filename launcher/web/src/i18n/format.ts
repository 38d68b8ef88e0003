// Sizes, speeds, durations, dates, numbers and play time, per interface language.
const UNITS: Record<string, string[]> = {
  ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'],
  uk: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'],
  pl: ['B', 'KB', 'MB', 'GB', 'TB'],
  en: ['B', 'KB', 'MB', 'GB', 'TB'],
};

const LOCALES: Record<string, string> = { ru: 'ru-RU', uk: 'uk-UA', pl: 'pl-PL', en: 'en-GB' };

export function localeFor(lang: string): string {
  return LOCALES[lang] ?? 'en-GB';
}

export function formatNumber(value: number, lang = 'ru'): string {
  return new Intl.NumberFormat(localeFor(lang)).format(value);
}

export function formatSize(bytes: unknown, lang = 'ru', digits = 1): string {
  let value = typeof bytes === 'number' && Number.isFinite(bytes) && bytes >= 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    unit += 1;
  }
  const units = UNITS[lang] ?? UNITS.ru;
  const text =
    unit === 0
      ? String(Math.round(value))
      : new Intl.NumberFormat(localeFor(lang), {
          maximumFractionDigits: digits,
          minimumFractionDigits: 0,
        }).format(value);
  return `${text} ${units[unit]}`;
}

export function formatSpeed(bytesPerSecond: unknown, lang = 'ru'): string {
  const per = lang === 'ru' || lang === 'uk' ? 'с' : 's';
  return `${formatSize(bytesPerSecond, lang, 1)}/${per}`;
}

export function formatDuration(seconds: number | null | undefined, lang = 'ru'): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return '—';
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  switch (lang) {
    case 'ru':
      return h >= 1 ? `${h} ч ${m} мин` : m >= 1 ? `${m} мин` : `${s} с`;
    case 'uk':
      return h >= 1 ? `${h} год ${m} хв` : m >= 1 ? `${m} хв` : `${s} с`;
    case 'pl':
      return h >= 1 ? `${h} godz. ${m} min` : m >= 1 ? `${m} min` : `${s} s`;
    default:
      return h >= 1 ? `${h}h ${m}m` : m >= 1 ? `${m} min` : `${s}s`;
  }
}

export function formatPlayTime(seconds: number, lang = 'ru'): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const hours = formatNumber(h, lang);
  switch (lang) {
    case 'ru':
      return h >= 1 ? `${hours} ч ${m} мин` : `${m} мин`;
    case 'uk':
      return h >= 1 ? `${hours} год ${m} хв` : `${m} хв`;
    case 'pl':
      return h >= 1 ? `${hours} godz. ${m} min` : `${m} min`;
    default:
      return h >= 1 ? `${hours} h ${m} min` : `${m} min`;
  }
}

export function formatDate(value: string | number, lang = 'ru'): string {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return new Intl.DateTimeFormat(localeFor(lang), {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
  }).format(date);
}

export function percentOf(done: number, total: number | null | undefined): number {
  if (!total) return 0;
  return Math.min(100, Math.max(0, Math.round((done / total) * 100)));
}
