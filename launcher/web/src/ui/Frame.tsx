// The window's frame: caption with the window buttons, header, main area and footer band.
import type { MouseEvent, ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { windowCommands } from '../bridge/bridge';
import { useUiStore } from '../stores/ui';
import logo from '../../assets/logo.svg';

export const LOGO = logo;

function windowButton(action: () => Promise<unknown>) {
  return (e: MouseEvent) => {
    e.preventDefault();
    void action().catch(() => {});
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

export function Frame({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const online = useUiStore((s) => (s.server ? s.server.online === true : null));
  return (
    <div className="app-frame">
      <div className="caption" data-krvn-drag-region>
        <img className="caption-logo" src={logo} alt="" data-krvn-drag-region />
        <span className="caption-title" data-krvn-drag-region>{t('app.name')}</span>
        <span className="caption-status" data-krvn-drag-region>
          {online === null ? '' : online ? t('caption.online') : t('caption.offline')}
        </span>
        <span className="caption-gap" data-krvn-drag-region />
        <button type="button" className="sysbtn sysbtn-min" title={t('window.minimize')} onClick={windowButton(windowCommands.minimize)}>
          {t('window.minimize')}
        </button>
        <span className="sysbtn-sep" />
        <button type="button" className="sysbtn sysbtn-close" title={t('window.close')} onClick={windowButton(windowCommands.close)}>
          {t('window.close')}
        </button>
      </div>
      <div className="app-header">
        <div className="logo-block">
          <img className="header-logo" src={logo} alt="" />
          <HeaderName name={t('app.name')} />
        </div>
      </div>
      <div className="main-area flex col">{children}</div>
      <div className="footer">
        <div className="copy">© Korvane</div>
      </div>
    </div>
  );
}
