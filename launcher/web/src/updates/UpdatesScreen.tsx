// The client's state, size, pending download and folder, with the check and the file check.
import { useTranslation } from 'react-i18next';
import { gameCommands } from '../bridge/bridge';
import { languageDownload } from '../client/footer';
import { formatSize } from '../i18n/format';
import { currentLanguage, type Translate } from '../i18n/i18n';
import { type ClientInfo, type ClientStateName, isBusy, useClientStore } from '../stores/client';
import { Button } from '../ui/controls';
import { Icon } from '../ui/Icon';

export interface UpdatesFigures {
  state: string;
  size: string;
  pending: string;
  path: string;
}

export function updatesFigures(t: Translate, lang: string, state: ClientStateName, info: ClientInfo | null): UpdatesFigures {
  const stateText =
    state === 'Downloading' && languageDownload(info)
      ? t('client.status.DownloadingLanguage')
      : t(`client.status.${state}`, { version: info?.remote_version ?? '' });
  return {
    state: stateText,
    size: info?.total_size ? formatSize(info.total_size, lang) : '—',
    pending: info?.pending_files ? `${info.pending_files} · ${formatSize(info.pending_size, lang)}` : '—',
    path: info?.install_dir || '—',
  };
}

function Cell({ label, value, className }: { label: string; value: string; className: string }) {
  return (
    <div className="updates-cell">
      <div className="updates-label">{label}</div>
      <div className={`${className} ellipsis`} title={value}>{value}</div>
    </div>
  );
}

export function UpdatesScreen() {
  const { t } = useTranslation();
  const state = useClientStore((s) => s.state);
  const info = useClientStore((s) => s.info);
  const checking = useClientStore((s) => s.checking);
  const busy = isBusy(state.state);
  const figures = updatesFigures(t, currentLanguage(), state.state, info);
  const client = useClientStore.getState;
  return (
    <div className="flex col gap16" data-testid="updates">
      <h1 className="view-title">{t('updates.title')}</h1>
      <div className="card updates-grid">
        <Cell label={t('updates.stateLabel')} value={figures.state} className="updates-value text-accent" />
        <Cell label={t('updates.size')} value={figures.size} className="updates-value text-bright" />
        <Cell label={t('updates.pending')} value={figures.pending} className="updates-value text-bright" />
        <Cell label={t('client.installPath')} value={figures.path} className="updates-path" />
      </div>
      {state.state === 'Error' && <div className="updates-error">{state.message}</div>}
      <div className="flex gap8 wrap">
        <Button variant="dark" small busy={checking} disabled={busy} onClick={() => void client().check()}>
          {!checking && <Icon name="refresh" size={13} />}
          {t('updates.check')}
        </Button>
        <Button variant="dark" small disabled={busy || checking} onClick={() => void client().verify()}>
          <Icon name="check" size={13} />
          {t('client.verify')}
        </Button>
        <Button variant="dark" small onClick={() => void gameCommands.openInstallDir().catch(() => {})}>
          <Icon name="folder" size={13} />
          {t('client.openFolder')}
        </Button>
      </div>
    </div>
  );
}
