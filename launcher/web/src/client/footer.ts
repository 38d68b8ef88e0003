// What the client footer writes and how the main button looks, worked out from the client store.
import { formatDuration, formatNumber, formatSize, formatSpeed, percentOf } from '../i18n/format';
import type { Translate } from '../i18n/i18n';
import type { ClientInfo, ClientStateName, UpdateProgress, UpdateState } from '../stores/client';
import type { ServerStatus } from '../stores/ui';

export type MainFace = 'is-wait' | 'is-play' | 'is-cancel' | 'is-continue';

export interface MainButtonLook {
  disabled: boolean;
  label: string;
  face: MainFace;
}

// A check never takes the pause button away from a running download.
export function mainButtonLook(state: ClientStateName, checking: boolean): MainButtonLook {
  const checkingShown = checking && state !== 'Downloading';
  const disabled = state === 'Verifying' || state === 'Running' || checkingShown;
  const label = checkingShown ? 'play.Checking' : `play.${state}`;
  const face: MainFace = disabled ? 'is-wait' : state === 'Ready' ? 'is-play' : state === 'Downloading' ? 'is-cancel' : 'is-continue';
  return { disabled, label, face };
}

const currentVersion = (info: ClientInfo | null) =>
  info !== null && info.local_version !== null && info.local_version === info.remote_version;

// The installed version is current, so what downloads is the game language.
export function languageDownload(info: ClientInfo | null): boolean {
  return info !== null && info.game_language_partial === true && currentVersion(info);
}

export function vulkanDownload(info: ClientInfo | null): boolean {
  const dxvk = info?.optional_overlays?.find((o) => o.id === 'dxvk');
  return dxvk !== undefined && dxvk.wanted && !dxvk.applied && currentVersion(info);
}

export interface FooterInput {
  state: UpdateState;
  info: ClientInfo | null;
  progress: UpdateProgress | null;
  checking: boolean;
  lastError: string | null;
}

const SEP = ' — ';

export function footerText(t: Translate, lang: string, input: FooterInput): string {
  const { state, info, progress, checking, lastError } = input;
  const s = state.state;
  const local = info?.local_version ?? null;
  const remote = info?.remote_version ?? null;
  const version = (s === 'Ready' || s === 'Running' ? (local ?? remote) : (remote ?? local)) ?? '';

  let text: string;
  if (checking && s !== 'Downloading' && s !== 'Verifying') text = t('client.checking');
  else if (s === 'Error') text = `${t('client.status.Error')}: ${state.message ?? ''}`;
  else if (lastError) text = lastError;
  else if (s === 'Downloading' && languageDownload(info)) text = t('client.status.DownloadingLanguage');
  else if (s === 'Downloading' && vulkanDownload(info)) text = t('client.status.DownloadingVulkan');
  else text = t(`client.status.${s}`, { version });

  if (s === 'Ready' && !checking && !lastError) text += SEP + t('client.upToDate');
  if (s === 'NotInstalled' && (info?.total_size ?? 0) !== 0) {
    text += SEP + t('client.notInstalledHint', { size: formatSize(info?.total_size, lang) });
  }
  if (s === 'UpdateAvailable' && (info?.pending_files ?? 0) !== 0) {
    text += SEP + t('client.pendingHint', { files: info?.pending_files, size: formatSize(info?.pending_size, lang) });
  }
  if (progress && s === 'Downloading') {
    text += `${SEP}${formatSize(progress.downloaded, lang)} / ${formatSize(progress.total, lang)} · ${formatSpeed(progress.speed_bps, lang)}`;
    if (progress.eta_s !== null && progress.eta_s !== undefined) text += ` · ~${formatDuration(progress.eta_s, lang)}`;
  }
  if (progress && s === 'Verifying') {
    text += SEP + t('client.verifyLine', { done: formatSize(progress.downloaded, lang), total: formatSize(progress.total, lang) });
  }
  return text;
}

export function footerPercent(state: ClientStateName, progress: UpdateProgress | null): number {
  if (progress) return percentOf(progress.downloaded, progress.total);
  return state === 'Ready' || state === 'Running' ? 100 : 0;
}

export function serverLine(
  t: Translate,
  lang: string,
  checked: boolean,
  server: ServerStatus | null,
  ping: number | null,
  relayActive: boolean,
): string {
  if (!checked || server === null) return t('server.checking');
  if (!server.online) return t('server.offline');
  let line = `${t('server.online')} · ${t('server.players')}: ${formatNumber(server.players, lang)} · ${t('server.inBattle')}: ${formatNumber(server.in_battle, lang)}`;
  if (ping !== null) {
    line += ` · ${t('server.ping')}: ${t('server.ms', { value: ping })}`;
    if (relayActive) line += ` (${t('server.relayVia')})`;
  }
  return line;
}

export type StatusIcon = 'error' | 'download' | 'verify' | 'ready' | 'idle';

export function statusIcon(state: ClientStateName): StatusIcon {
  if (state === 'Error') return 'error';
  if (state === 'Downloading') return 'download';
  if (state === 'Verifying') return 'verify';
  if (state === 'Ready' || state === 'Running') return 'ready';
  return 'idle';
}
