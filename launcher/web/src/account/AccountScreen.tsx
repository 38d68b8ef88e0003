// The account view: profile with password change and sign-out, hangar, medals.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { formatDate, formatNumber, formatPlayTime } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { playedSeconds, type User, useAuthStore } from '../stores/auth';
import { Button, NoticeStrip } from '../ui/controls';
import { cx, Icon } from '../ui/Icon';
import { HangarTab } from './HangarTab';
import { MedalsTab } from './MedalsTab';
import { PasswordForm } from './PasswordForm';

const TABS = ['profile', 'hangar', 'medals'] as const;
type Tab = (typeof TABS)[number];

const text = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// Premium counts only while its end lies ahead; an unreadable date is no premium.
export function premiumActive(until: unknown, now = Date.now()): boolean {
  const at = text(until) === null ? NaN : new Date(until as string).getTime();
  return !Number.isNaN(at) && at > now;
}

export function profileLine(user: User, t: (k: string, o?: Record<string, unknown>) => string, lang: string): string {
  const dbid = num(user.dbid);
  let line = `${t('account.id')}: ${dbid ? dbid : '—'}`;
  const login = text(user.login);
  if (login) line += ` · ${login}`;
  const created = text(user.created_at);
  if (created) line += ` · ${t('account.since', { date: formatDate(created, lang) })}`;
  return line;
}

function Stat({ label, value, accent = false }: { label: string; value: string; accent?: boolean }) {
  return (
    <div className="stat" title={value}>
      <div className="meta">{label}</div>
      <div className={cx('display stat-value', accent ? 'text-accent' : 'text-bright')}>{value}</div>
    </div>
  );
}

function ProfileTab({ user }: { user: User }) {
  const { t } = useTranslation();
  const lang = currentLanguage();
  const offline = useAuthStore((s) => s.offline);
  const seconds = useAuthStore(playedSeconds);
  const number = (value: unknown) => {
    const n = num(value);
    return n === null ? '—' : formatNumber(n, lang);
  };
  const banUntil = text(user.ban_until);
  const banReason = text(user.ban_reason);
  return (
    <div className="flex col gap12" data-testid="profile">
      {user.banned === true && (
        <div className="plate is-danger flex center-v gap8 ban-strip">
          <span className="text-danger flex"><Icon name="warning" /></span>
          <span>
            {t('account.banned')}
            {banUntil && ` ${t('account.banUntil', { date: formatDate(banUntil, lang) })}`}
            {banReason && ` · ${t('account.banReason', { reason: banReason })}`}
          </span>
        </div>
      )}
      {user.has_played === false && !offline && <NoticeStrip text={t('account.notPlayed')} />}
      {user.has_played === true && user.profile_error != null && <NoticeStrip text={t('account.profileUnavailable')} />}
      <div className="card account-card flex center-v gap12">
        <span className="friend-avatar is-large"><Icon name="person" size={24} /></span>
        <div className="grow">
          <div className="display account-nick">{String(user.nickname ?? '')}</div>
          <div className="meta">{profileLine(user, t, lang)}</div>
        </div>
        <span className="tag premium-tag" data-testid="premium">
          {premiumActive(user.premium_until)
            ? `${t('account.premium')} ${formatDate(user.premium_until as string, lang)}`
            : t('account.noPremium')}
        </span>
      </div>
      <div className="card stats-row">
        <Stat label={t('account.credits')} value={number(user.credits)} />
        <Stat label={t('account.gold')} value={number(user.gold)} accent />
        <Stat label={t('account.freeXp')} value={number(user.free_xp)} />
        <Stat label={t('account.rating')} value={number(user.global_rating)} />
        <Stat label={t('account.vehicles')} value={number(user.vehicles)} />
        <Stat label={t('account.battles')} value={number(user.battles)} />
        <Stat label={t('account.playTime')} value={seconds > 0 ? formatPlayTime(seconds, lang) : '—'} accent />
      </div>
      <PasswordForm login={text(user.login) ?? ''} />
      <div>
        <Button variant="dark" small onClick={() => void useAuthStore.getState().logout(false)}>
          <Icon name="signOut" size={14} />
          {t('account.logout')}
        </Button>
      </div>
    </div>
  );
}

export function AccountScreen() {
  const { t } = useTranslation();
  const user = useAuthStore((s) => s.user);
  const offline = useAuthStore((s) => s.offline);
  const [tab, setTab] = useState<Tab>('profile');
  if (!user) return null;
  return (
    <div className="flex col gap12" data-testid="account-screen">
      <div className="flex center-v gap8">
        <span className="view-title grow">{t('account.title')}</span>
        {TABS.map((id) => (
          <button key={id} type="button" className={cx('btn-dark', tab === id && 'is-active')} onClick={() => setTab(id)}>
            {t(`account.tab.${id}`)}
          </button>
        ))}
      </div>
      {offline && <NoticeStrip />}
      {tab === 'profile' && <ProfileTab user={user} />}
      {tab === 'hangar' && <HangarTab />}
      {tab === 'medals' && <MedalsTab />}
    </div>
  );
}
