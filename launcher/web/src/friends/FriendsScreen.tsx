// The friends view: online and offline sections, a filter, adding by nick with suggestions.
import { type FormEvent, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { isAppError } from '../bridge/bridge';
import { errorText } from '../i18n/errorText';
import { formatNumber } from '../i18n/format';
import { currentLanguage, i18n } from '../i18n/i18n';
import { tierNumeral } from '../account/tiers';
import { useUiStore } from '../stores/ui';
import { Button, NoticeStrip } from '../ui/controls';
import { cx, Icon } from '../ui/Icon';
import { type Friend, type FriendsData, MIN_QUERY, useFriendsStore } from './friendsStore';
import { relativeTime } from './relativeTime';

export const RELOAD_MS = 30_000;
export const SEARCH_DELAY_MS = 300;
export const BLUR_DELAY_MS = 150;
export const NICK_MAX = 24;

function useErrorText(): string | null {
  const { t } = useTranslation();
  const error = useFriendsStore((s) => s.error);
  if (!error) return null;
  return error.code === 'profile_unavailable' ? t('hangar.unavailable') : errorText(error, t).message;
}

function Picture({ src, className }: { src: string | null | undefined; className: string }) {
  const [failed, setFailed] = useState(false);
  if (!src) return null;
  return (
    <img className={className} src={src} alt="" loading="lazy" draggable={false}
      style={failed ? { visibility: 'hidden' } : undefined} onError={() => setFailed(true)} />
  );
}

function statusLine(friend: Friend, t: (k: string, v?: Record<string, unknown>) => string): string {
  const lang = currentLanguage();
  if (!friend.online) return t('friends.lastSeen', { when: relativeTime(friend.last_online, t, lang) });
  const where = friend.in_battle ? t('friends.inBattle') : t('friends.inHangar');
  if (!friend.online_changed_at) return where;
  return `${where} · ${t('friends.onlineSince', { when: relativeTime(friend.online_changed_at, t, lang) })}`;
}

export function FriendRow({ friend }: { friend: Friend }) {
  const { t } = useTranslation();
  const square = friend.online ? (friend.in_battle ? 'bg-accent' : 'bg-success') : 'bg-dim';
  const remove = async () => {
    const error = await useFriendsStore.getState().remove(friend.dbid);
    if (error) useUiStore.getState().toast(errorText(error, i18n.t).message, 'error');
  };
  return (
    <div className="friend-row" data-testid="friend-row">
      <span className={cx('status-square', square)} />
      <span className="friend-avatar"><Icon name="person" size={14} /></span>
      <div className="friend-main">
        <div className="flex center-v gap4">
          <span className={cx('display friend-nick', friend.online ? 'text-bright' : 'text-muted')}>{friend.nick}</span>
          {friend.clan && <span className="friend-clan">[{friend.clan.abbrev}]</span>}
          {friend.source === 'launcher' && <span className="meta">{t('friends.launcherOnly')}</span>}
        </div>
        <div className={cx('friend-status', friend.in_battle ? 'text-accent' : 'text-dim')}>{statusLine(friend, t)}</div>
      </div>
      {friend.online && friend.vehicle && (
        <div className="friend-vehicle" title={friend.vehicle.name}>
          <Picture src={friend.vehicle.icon_url} className="friend-vehicle-pic" />
          <span>{`${tierNumeral(friend.vehicle.level)} ${friend.vehicle.name}`}</span>
        </div>
      )}
      <span className="friend-rating">
        {friend.global_rating !== null && friend.global_rating !== undefined
          ? formatNumber(friend.global_rating, currentLanguage()) : ''}
      </span>
      <button type="button" className="friend-remove" title={t('friends.remove')} aria-label={t('friends.remove')}
        onClick={() => void remove()}>
        <Icon name="close" size={12} />
      </button>
    </div>
  );
}

export function AddFriendForm() {
  const { t } = useTranslation();
  const hits = useFriendsStore((s) => s.hits);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => {
    clearTimeout(searchTimer.current);
    clearTimeout(blurTimer.current);
  }, []);

  const change = (value: string) => {
    setText(value);
    setError(null);
    clearTimeout(searchTimer.current);
    searchTimer.current = setTimeout(() => void useFriendsStore.getState().search(value), SEARCH_DELAY_MS);
  };
  const submit = async (nick: string) => {
    const trimmed = nick.trim();
    if (trimmed === '') return;
    setBusy(true);
    setError(null);
    const result = await useFriendsStore.getState().add(trimmed);
    setBusy(false);
    if (isAppError(result)) {
      const code = result.code ?? '';
      const key = `friends.errors.${code}`;
      setError(code !== '' && i18n.exists(key) ? t(key) : errorText(result, t).message);
      return;
    }
    setText('');
    useFriendsStore.getState().clearHits();
    useUiStore.getState().toast(t('friends.added', { nick: result.nick }), 'success');
  };
  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    void submit(text);
  };
  return (
    <form className="card friends-add" noValidate onSubmit={onSubmit}>
      <div className="section-title">{t('friends.addTitle')}</div>
      <div className="flex gap8 friends-add-row">
        <div className="friends-add-input">
          <input className={cx('wg-input', error && 'is-error')} value={text} maxLength={NICK_MAX}
            placeholder={t('friends.addPlaceholder')} aria-label={t('friends.addTitle')}
            aria-invalid={error ? true : undefined}
            onChange={(e) => change(e.target.value)}
            onKeyDown={(e) => {
              // The browser's own Enter does nothing while the button is disabled (under three
              // characters); the form submits whatever was typed. Its default is kept from
              // submitting a second time when the button is enabled.
              if (e.key !== 'Enter') return;
              e.preventDefault();
              if (!busy) void submit(text);
            }}
            onBlur={() => {
              clearTimeout(blurTimer.current);
              blurTimer.current = setTimeout(() => useFriendsStore.getState().clearHits(), BLUR_DELAY_MS);
            }} />
          {hits.length > 0 && (
            <div className="friends-hits" data-testid="friend-hits">
              {hits.map((hit) => (
                <div key={hit.dbid} className="friends-hit" role="option" aria-selected={false}
                  onMouseDown={(e) => e.preventDefault()} onClick={() => void submit(hit.nick)}>
                  <span className={cx('status-square', hit.online ? 'bg-success' : 'bg-dim')} />
                  <span>{hit.nick}</span>
                  {hit.clan && <span className="text-dim">[{hit.clan.abbrev}]</span>}
                </div>
              ))}
            </div>
          )}
        </div>
        <Button small type="submit" busy={busy} disabled={Array.from(text.trim()).length < MIN_QUERY}>
          {t('friends.add')}
        </Button>
      </div>
      {error && <div className="field-error" data-testid="add-error">{error}</div>}
    </form>
  );
}

function Section({ online, rows, empty }: { online: boolean; rows: Friend[]; empty: string }) {
  const { t } = useTranslation();
  return (
    <section className="card friends-section" data-testid={online ? 'friends-online' : 'friends-offline'}>
      <div className="friends-section-head">
        <span className={cx('status-square', online ? 'bg-success' : 'bg-dim')} />
        <span className="section-title">{t(online ? 'friends.online' : 'friends.offline')}</span>
        <span className="text-dim">{rows.length}</span>
      </div>
      {rows.length === 0
        ? <div className="friends-empty text-dim">{empty}</div>
        : rows.map((f) => <FriendRow key={f.dbid} friend={f} />)}
    </section>
  );
}

export function visibleFriends(data: FriendsData, filter: string): { online: Friend[]; offline: Friend[] } {
  const needle = filter.trim().toLowerCase();
  const shown = data.friends.filter((f) => needle === '' || f.nick.toLowerCase().includes(needle));
  return { online: shown.filter((f) => f.online), offline: shown.filter((f) => !f.online) };
}

export function FriendsScreen() {
  const { t } = useTranslation();
  const data = useFriendsStore((s) => s.data);
  const loading = useFriendsStore((s) => s.loading);
  const error = useErrorText();
  const [filter, setFilter] = useState('');
  useEffect(() => {
    void useFriendsStore.getState().load();
    const timer = setInterval(() => void useFriendsStore.getState().load(), RELOAD_MS);
    return () => clearInterval(timer);
  }, []);

  if (!data) {
    // A failed first load is an answer: its error stands alone, without placeholders pulsing on
    // while the periodic reload keeps failing.
    return (
      <div className="flex col gap8" data-testid="friends-screen">
        {error ? <NoticeStrip text={error} />
          : Array.from({ length: 6 }, (_, i) => <div key={i} className="skeleton friends-skeleton" />)}
      </div>
    );
  }
  if (!data.has_played) return <NoticeStrip text={t('account.notPlayed')} />;
  const { online, offline } = visibleFriends(data, filter);
  return (
    <div className="flex col gap12" data-testid="friends-screen">
      <div className="flex center-v gap12">
        <div className="grow">
          <div className="view-title">{t('friends.title')}</div>
          <div className="meta" data-testid="friends-summary">
            {t('friends.summary', { online: data.online, total: data.count })}
            {data.limit ? ` · ${t('friends.limit', { limit: data.limit })}` : ''}
          </div>
        </div>
        <input className="wg-input friends-filter" value={filter} placeholder={t('friends.filter')}
          aria-label={t('friends.filter')} onChange={(e) => setFilter(e.target.value)} />
        <Button variant="link" disabled={loading} onClick={() => void useFriendsStore.getState().load()}>
          <Icon name="refresh" size={14} />
          {t('account.refresh')}
        </Button>
      </div>
      {error && <NoticeStrip text={error} />}
      <AddFriendForm />
      <Section online rows={online} empty={t('friends.nobodyOnline')} />
      <Section online={false} rows={offline} empty={data.count === 0 ? t('friends.empty') : t('friends.noMatch')} />
    </div>
  );
}
