// The launcher's own update: a strip that offers an optional one, and a dialog that cannot be
// closed when the running version is no longer supported.
import { useTranslation } from 'react-i18next';
import { formatSize } from '../i18n/format';
import { currentLanguage } from '../i18n/i18n';
import { useClientStore } from '../stores/client';
import {
  busyText,
  launcherPercent,
  type LauncherUpdateProgress,
  progressLabel,
  useLauncherUpdateStore,
} from '../stores/launcherUpdate';
import { Button } from '../ui/controls';
import { LOGO } from '../ui/Frame';
import { cx, Icon } from '../ui/Icon';
import { ModalLayer } from '../ui/ModalLayer';

function Track({ progress }: { progress: LauncherUpdateProgress | null }) {
  return (
    <div className="progress-track">
      <div className={cx('progress-fill', !progress?.total && 'is-indeterminate')}
        style={{ width: `${launcherPercent(progress)}%` }} />
    </div>
  );
}

const install = () => void useLauncherUpdateStore.getState().install();

export function LauncherUpdateBanner() {
  const { t } = useTranslation();
  const { info, progress, installing, error, dismissedVersion } = useLauncherUpdateStore();
  const busy = busyText(useClientStore((s) => s.state.state));
  if (!info || !info.available || info.must_update) return null;
  if (dismissedVersion === info.version && !installing) return null;
  return (
    <div className="launcher-banner" data-testid="launcher-banner">
      <span className="text-accent flex"><Icon name="download" /></span>
      <span className="launcher-banner-text">
        {t('launcherUpdate.available', { version: info.version ?? '' })}
        {info.size !== null && <span className="text-muted">{` · ${formatSize(info.size, currentLanguage())}`}</span>}
      </span>
      {installing ? (
        <span className="launcher-banner-progress flex col gap4">
          <Track progress={progress} />
          <span className="small-muted">{progressLabel(progress)}</span>
        </span>
      ) : (
        <span className="grow" />
      )}
      {error && !installing && !busy && <span className="small-danger ellipsis">{error}</span>}
      {!installing && (
        <>
          {busy && <span className="small-warn">{busy}</span>}
          <Button small disabled={busy !== null} onClick={install}>{t('launcherUpdate.install')}</Button>
          <button type="button" className="toast-close" aria-label={t('launcherUpdate.later')}
            onClick={() => useLauncherUpdateStore.getState().dismiss()}>
            <Icon name="close" size={12} />
          </button>
        </>
      )}
    </div>
  );
}

export function RequiredUpdateDialog() {
  const { t } = useTranslation();
  const { info, progress, installing, error } = useLauncherUpdateStore();
  const busy = busyText(useClientStore((s) => s.state.state));
  if (!info?.must_update) return null;
  const lang = currentLanguage();
  const text = info.available
    ? t('launcherUpdate.requiredText', { current: info.current, version: info.version ?? '' })
    : t('launcherUpdate.requiredTextNoUpdate', { current: info.current, min: info.min_version ?? '' });
  return (
    <ModalLayer className="backdrop required-layer" testId="required-update">
      <div className="wg-dialog required-dialog" role="dialog" aria-modal="true" tabIndex={-1}
        aria-label={t('launcherUpdate.requiredTitle')}>
        <div className="wg-dialog-title">{t('launcherUpdate.requiredTitle')}</div>
        <div className="wg-dialog-body flex col gap12 center-text">
          <img className="required-logo" src={LOGO} alt="" width={64} height={64} draggable={false} />
          <p className="required-text">{text}</p>
          {info.notes && info.available && <div className="required-notes selectable" tabIndex={0}>{info.notes}</div>}
          {installing ? (
            <div className="flex col gap4">
              <Track progress={progress} />
              <span className="small-muted">
                {progressLabel(progress)}
                {progress?.total ? ` · ${formatSize(progress.downloaded, lang)} / ${formatSize(progress.total, lang)}` : ''}
              </span>
            </div>
          ) : (
            <div className="flex col gap8 center">
              {error && !busy && <span className="small-danger">{error}</span>}
              {info.available ? (
                <>
                  <Button disabled={busy !== null} onClick={install}>
                    <Icon name="download" size={14} />
                    {t('launcherUpdate.install')}
                  </Button>
                  {busy && <span className="small-warn">{busy}</span>}
                </>
              ) : (
                <Button variant="dark" small onClick={() => void useLauncherUpdateStore.getState().check()}>
                  {t('common.retry')}
                </Button>
              )}
            </div>
          )}
        </div>
      </div>
    </ModalLayer>
  );
}
