// "5 min ago" and its kin for a friend's timestamps; a week and older gives the short date.
import { localeFor } from '../i18n/format';

type Translate = (key: string, values?: Record<string, unknown>) => string;

// Halves round up, also for negative values (a timestamp in the future).
const roundHalfUp = (x: number) => Math.floor(x + 0.5);

export function relativeTime(stamp: string | null | undefined, t: Translate, lang: string,
  now: number = Date.now()): string {
  if (stamp === null || stamp === undefined) return t('friends.unknownTime');
  // An empty text is a text that is no date: shown as it is.
  if (stamp === '') return stamp;
  const at = new Date(stamp).getTime();
  if (Number.isNaN(at)) return stamp;
  const minutes = roundHalfUp((now - at) / 60000);
  if (minutes < 60) return t('friends.minutesAgo', { n: Math.max(1, minutes) });
  if (minutes < 1440) return t('friends.hoursAgo', { n: roundHalfUp(minutes / 60) });
  if (minutes < 10080) return t('friends.daysAgo', { n: roundHalfUp(minutes / 1440) });
  return new Intl.DateTimeFormat(localeFor(lang), { day: 'numeric', month: 'short' }).format(at);
}
