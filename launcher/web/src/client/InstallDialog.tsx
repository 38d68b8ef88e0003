// Asks for the game folder before the first installation, with the room the client needs.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { gameCommands } from '../bridge/bridge';
import { settingsErrorText } from '../i18n/errorText';
import { formatSize } from '../i18n/format';
import { currentLanguage, i18n } from '../i18n/i18n';
import { type ClientInfo, useClientStore } from '../stores/client';
import { useSettingsStore } from '../stores/settings';
import { useUiStore } from '../stores/ui';
import { Button } from '../ui/controls';
import { Icon } from '../ui/Icon';
import { ModalLayer } from '../ui/ModalLayer';

export interface Inspection {
  path: string;
  absolute: boolean;
  has_client: boolean;
  free_bytes: number | null;
  drive: string | null;
}

// The backend wants this much room beyond the download before it starts.
export const SAFETY_MARGIN = 536_870_912;

export interface InstallFigures {
  need: number;
  free: number | null;
  drive: string;
  noSpace: boolean;
}

export function installFigures(info: ClientInfo | null, inspection: Inspection | null): InstallFigures {
  const need = info?.total_size ?? 0;
  const free = inspection?.free_bytes ?? null;
  const drive = inspection?.drive ?? '';
  const noSpace = inspection !== null && !inspection.has_client && free !== null && need > 0 && free < need + SAFETY_MARGIN;
  return { need, free, drive, noSpace };
}

export function canStartInstall(inspection: Inspection | null, figures: InstallFigures, busy: boolean): boolean {
  return inspection !== null && inspection.absolute && !figures.noSpace && !busy;
}

// The inspection of the folder on show; an answer for a folder no longer shown is dropped.
function useInspection(open: boolean, folder: string): Inspection | null {
  const [inspection, setInspection] = useState<Inspection | null>(null);
  useEffect(() => {
    setInspection(null);
    if (!open || folder === '') return;
    let current = true;
    gameCommands.inspectInstallDir(folder).then(
      (reply) => current && setInspection(reply as Inspection),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [open, folder]);
  return inspection;
}

function SizeLine({ figures }: { figures: InstallFigures }) {
  const { t } = useTranslation();
  const lang = currentLanguage();
  const { need, free, drive } = figures;
  let text: string | null = null;
  if (need > 0 && free !== null) text = t('install.space', { need: formatSize(need, lang), free: formatSize(free, lang), drive });
  else if (need > 0) text = t('install.need', { size: formatSize(need, lang) });
  else if (free !== null) text = t('install.freeOnly', { free: formatSize(free, lang), drive });
  return text === null ? null : <div className="install-size" data-testid="install-size">{text}</div>;
}

export function InstallDialog() {
  const { t } = useTranslation();
  const open = useClientStore((s) => s.installPrompt);
  const info = useClientStore((s) => s.info);
  const saved = useSettingsStore((s) => s.settings?.install_dir ?? '');
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (open) void useSettingsStore.getState().ensureLoaded();
  }, [open]);
  useEffect(() => {
    if (open) setFolder(saved);
  }, [open, saved]);
  const inspection = useInspection(open, folder);
  if (!open) return null;
  const figures = installFigures(info, inspection);
  const close = () => useClientStore.getState().setInstallPrompt(false);

  const change = async () => {
    try {
      const picked = await gameCommands.pickInstallDir();
      if (typeof picked === 'string') setFolder(picked);
    } catch {
      // the folder stays as it was
    }
  };
  const install = async () => {
    setBusy(true);
    if (folder !== saved && !(await useSettingsStore.getState().save({ install_dir: folder }))) {
      setBusy(false);
      const message = settingsErrorText(useSettingsStore.getState().error, i18n.t);
      useUiStore.getState().toast(i18n.t('toast.error', { message }), 'error');
      return;
    }
    setBusy(false);
    close();
    await useClientStore.getState().start();
  };

  return (
    <ModalLayer className="backdrop install-layer" testId="install-dialog">
      <div className="wg-dialog install-dialog" role="dialog" aria-modal="true" tabIndex={-1} aria-label={t('install.title')}>
        <div className="wg-dialog-title">{t('install.title')}</div>
        <div className="wg-dialog-body flex col gap12">
          <div className="flex col gap4">
            <span className="install-caption">{t('install.folder')}</span>
            <div className="flex gap8 center-v">
              <div className="wg-input install-folder ellipsis selectable" title={folder} data-testid="install-folder">
                {folder}
              </div>
              <Button variant="dark" small disabled={busy} onClick={() => void change()}>
                <Icon name="folder" size={13} />
                {t('install.change')}
              </Button>
            </div>
          </div>
          <SizeLine figures={figures} />
          {figures.noSpace && <div className="install-note text-danger">{t('install.noSpace', { drive: figures.drive })}</div>}
          {inspection?.has_client && <div className="install-note text-warn">{t('install.existing')}</div>}
          <div className="install-hint">{t('install.hint')}</div>
        </div>
        <div className="wg-dialog-buttons">
          <Button small busy={busy} disabled={!canStartInstall(inspection, figures, busy)} onClick={() => void install()}>
            {!busy && <Icon name="download" size={13} />}
            {t('install.start')}
          </Button>
          <Button variant="dark" small disabled={busy} onClick={close}>{t('common.cancel')}</Button>
        </div>
      </div>
    </ModalLayer>
  );
}
