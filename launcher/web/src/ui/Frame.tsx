// The window's frame: the caption with the window buttons, the header with the navigation, the
// content column and the footer band.
import type { MouseEvent, ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { openLink, windowCommands } from '../bridge/bridge';
import { useFriendsStore } from '../friends/friendsStore';
import { formatPlayTime } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { playedSeconds, useAuthStore } from '../stores/auth';
import { useUiStore, VIEWS, type ViewId } from '../stores/ui';
import { cx } from './Icon';
import logo from '../../assets/generated/logo.png';

// The logo is a large picture: the window decodes it with the first paint (decoding="sync") so the
// caption and the header never show without it.
export const LOGO = logo;

// The support chat; a setting of the build.
export const SUPPORT_URL: string = import.meta.env.VITE_SUPPORT_URL ?? 'https://t.me/korvane_support';

function linkAction(action: () => unknown) {
  return (e: MouseEvent) => {
    e.preventDefault();
    action();
  };
}

export function HeaderName({ name }: { name: string }) {
  const [first, ...rest] = name.split(' ').filter(Boolean);
  return (
    <span className="header-name">
      {first}
      {rest.length > 0 && <span className="accent">{' ' + rest.join(' ')}</span>}
    </span>
  );
}

export function TitleBar() {
  const { t } = useTranslation();
  const authed = useAuthStore((s) => s.status === 'authed');
  const checked = useUiStore((s) => s.serverChecked);
  const online = useUiStore((s) => s.server?.online === true);
  const button = (kind: string, label: string, action: () => unknown) => (
    <a href="#" className={`sysbtn sysbtn-${kind}`} title={label} onClick={linkAction(action)}>
      {label}
    </a>
  );
  return (
    <header className="caption" data-krvn-drag-region>
      <img className="caption-logo" src={logo} alt="" decoding="sync" draggable={false} data-krvn-drag-region />
      <span className="caption-title" data-krvn-drag-region>{t('app.name')}</span>
      <span className="caption-status" data-krvn-drag-region data-testid="caption-status">
        {checked ? (online ? t('caption.online') : t('caption.offline')) : ''}
      </span>
      <span className="caption-gap" data-krvn-drag-region />
      {authed && button('opt', t('sidebar.settings'), () => useUiStore.getState().setView('settings'))}
      {authed && <span className="sysbtn-sep" />}
      {button('min', t('window.minimize'), () => windowCommands.minimize().catch(() => {}))}
      {button('close', t('window.close'), () => windowCommands.close().catch(() => {}))}
    </header>
  );
}

function PlayerLine() {
  const { t } = useTranslation();
  const nickname = useAuthStore((s) => (typeof s.user?.nickname === 'string' ? s.user.nickname : null));
  const seconds = useAuthStore(playedSeconds);
  if (nickname === null) return null;
  return (
    <span className="nav-player" title={t('account.playTime')} data-testid="nav-player">
      <span className="nav-player-nick">{nickname}</span>
      {seconds > 0 && <span className="nav-player-time">{` · ${formatPlayTime(seconds, currentLanguage())}`}</span>}
    </span>
  );
}

export function AppHeader() {
  const { t } = useTranslation();
  const authed = useAuthStore((s) => s.status === 'authed');
  const view = useUiStore((s) => s.view);
  const friendsOnline = useFriendsStore((s) => s.data?.online ?? 0);
  const tab = (id: ViewId) => (
    <a key={id} href="#" className={cx('nav-link', view === id && 'is-active')}
      onClick={linkAction(() => useUiStore.getState().setView(id))}>
      {t(`sidebar.${id}`)}
      {id === 'friends' && friendsOnline > 0 && <span className="nav-count" data-testid="nav-friends-online">{friendsOnline}</span>}
    </a>
  );
  return (
    <div className="app-header">
      <div className="logo-block">
        <img className="header-logo" src={logo} alt="" decoding="sync" />
        <HeaderName name={t('app.name')} />
      </div>
      <nav className="nav-strip" data-testid="nav">
        {authed && <PlayerLine />}
        <span className="grow" />
        {authed && VIEWS.map(tab)}
        <a href="#" className="nav-link is-accent" onClick={linkAction(() => openLink(SUPPORT_URL).catch(() => {}))}>
          {t('sidebar.support')}
        </a>
      </nav>
    </div>
  );
}

export function GuestFooter() {
  return (
    <footer className="footer">
      <div className="flex">
        <div className="status-icon" />
        <div className="wg-progress grow" />
      </div>
      <div className="copy">© 2026 Korvane</div>
    </footer>
  );
}

export function Frame({ children, banners, overlays, footer }: {
  children: ReactNode;
  banners?: ReactNode;
  overlays?: ReactNode;
  footer?: ReactNode;
}) {
  return (
    <div className="app-frame">
      <TitleBar />
      <div className="content-column flex col">
        <AppHeader />
        {banners}
        <div className="main-area flex col">{children}</div>
        {overlays}
      </div>
      {footer ?? <GuestFooter />}
    </div>
  );
}
