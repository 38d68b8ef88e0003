// The signed-in footer: the client's state, its progress, the main button, and the server line
// with the relay switch.
import { useTranslation } from 'react-i18next';
import { currentLanguage } from '../i18n/i18n';
import { type ClientStateName, useClientStore } from '../stores/client';
import { useUiStore } from '../stores/ui';
import { cx } from '../ui/Icon';
import { footerPercent, footerText, mainButtonLook, serverLine, statusIcon } from './footer';
import { toggleRelay, useRelay } from './relay';
import { STATUS_ICONS } from './statusIcons';

export const COPY_LINE = '© 2026 Korvane';

export function MainButton({ state, checking, onClick }: {
  state: ClientStateName;
  checking: boolean;
  onClick: () => void;
}) {
  const { t } = useTranslation();
  const look = mainButtonLook(state, checking);
  return (
    <button type="button" className={cx('wg-mainbtn', look.face)} style={{ width: 172 }}
      disabled={look.disabled} onClick={onClick} data-testid="main-button">
      {t(look.label)}
    </button>
  );
}

function RelaySwitch() {
  const { t } = useTranslation();
  const { relay, enabled, hint } = useRelay();
  if (!relay) return null;
  return (
    <>
      {' · '}
      <label className="relay-switch" title={hint} data-testid="relay-switch">
        <input type="checkbox" className="sr-only sr-hidden" checked={enabled}
          onChange={(e) => void toggleRelay(e.target.checked)} />
        <span className={cx('wg-check', enabled && 'is-checked')} />
        <span>{`${t('server.relay')} (${relay.name})`}</span>
      </label>
    </>
  );
}

function ServerLine() {
  const { t } = useTranslation();
  const checked = useUiStore((s) => s.serverChecked);
  const server = useUiStore((s) => s.server);
  const ping = useUiStore((s) => s.ping);
  const { active } = useRelay();
  return <span data-testid="server-line">{serverLine(t, currentLanguage(), checked, server, ping, active)}</span>;
}

export function ClientFooter() {
  const { t } = useTranslation();
  const state = useClientStore((s) => s.state);
  const info = useClientStore((s) => s.info);
  const progress = useClientStore((s) => s.progress);
  const checking = useClientStore((s) => s.checking);
  const lastError = useClientStore((s) => s.lastError);
  const name = state.state;
  const text = footerText(t, currentLanguage(), { state, info, progress, checking, lastError });
  const percent = footerPercent(name, progress);
  const isError = name === 'Error';
  const indeterminate = name === 'Verifying' && !progress?.total;
  const showStats = name === 'Downloading' || name === 'Verifying' || name === 'Paused';
  return (
    <footer className="footer" data-testid="client-footer">
      <div className="flex footer-row">
        <div className="status-icon" data-icon={statusIcon(name)}
          style={{ backgroundImage: `url("${STATUS_ICONS[statusIcon(name)]}")` }} />
        <div className="wg-progress grow">
          <div className={cx('wg-progress-fill', isError && 'is-error', indeterminate && 'is-indeterminate')}
            style={{ width: `${isError ? 100 : percent}%` }} />
          <div className="wg-progress-text">
            <span className={cx('footer-text ellipsis', isError && 'is-error')} title={text} data-testid="footer-text">
              {text}
            </span>
            <span className="wg-progress-stats" data-testid="footer-stats">{showStats ? `${percent}%` : ''}</span>
          </div>
        </div>
        <MainButton state={name} checking={checking}
          onClick={() => void useClientStore.getState().primaryAction()} />
      </div>
      <div className="copy">
        {COPY_LINE}
        {' · '}
        <ServerLine />
        <RelaySwitch />
      </div>
    </footer>
  );
}
