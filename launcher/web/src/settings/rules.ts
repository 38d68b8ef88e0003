// What the settings view shows, worked out from the stored settings and the client status.
import { formatSize } from '../i18n/format';
import { languageDisplayName, type Translate } from '../i18n/i18n';
import type { Settings } from '../bridge/bridge';
import type { ClientInfo, ClientStateName } from '../stores/client';
import { isBusy } from '../stores/client';

// KiB per second; 0 is no limit.
export const SPEED_LIMIT_CHOICES = [0, 1024, 2048, 5120, 10240, 20480, 51200] as const;

export function speedLimitLabel(t: Translate, kbps: number, lang: string): string {
  if (kbps === 0) return t('settings.speedUnlimited');
  if (kbps >= 1024) return `${kbps / 1024} ${lang === 'ru' || lang === 'uk' ? 'МБ/с' : 'MB/s'}`;
  return `${kbps} KB/s`;
}

// The seven choices, and a stored limit that is none of them as one more, so the select shows
// what is stored rather than its first choice.
export function speedLimitOptions(t: Translate, stored: number, lang: string) {
  const values: number[] = [...SPEED_LIMIT_CHOICES];
  if (!values.includes(stored)) values.push(stored);
  return values.map((v) => ({ value: String(v), label: speedLimitLabel(t, v, lang) }));
}

export function wantedGameLanguage(settings: Settings, info: ClientInfo | null): string {
  return settings.game_language || info?.game_language_applied || 'en';
}

export function gameLanguageOptions(value: string, info: ClientInfo | null) {
  const options = (info?.game_languages ?? []).map((l) => ({ value: l.code, label: l.name }));
  if (!options.some((o) => o.value === value)) options.push({ value, label: languageDisplayName(value) });
  return options;
}

// " Switching downloads about …" for the language chosen, else the biggest switch on offer.
export function gameLanguageHintSize(t: Translate, lang: string, value: string, info: ClientInfo | null): string {
  const others = (info?.game_languages ?? []).filter((l) => !l.current);
  const chosen =
    others.find((l) => l.code === value) ??
    others.reduce<(typeof others)[number] | undefined>((best, l) => (!best || l.switch_size > best.switch_size ? l : best), undefined);
  if (!chosen || chosen.switch_size === 0) return '';
  return ' ' + t('settings.gameLanguageHintSize', { size: formatSize(chosen.switch_size, lang, 0) });
}

export type Tone = 'accent' | 'warn';
export interface Notice {
  text: string;
  tone: Tone;
  action?: string;
}

export const updatePending = (info: ClientInfo | null) =>
  !!info?.local_version && !!info?.remote_version && info.local_version !== info.remote_version;

export function gameLanguageNotice(
  t: Translate,
  lang: string,
  settings: Settings,
  state: ClientStateName,
  info: ClientInfo | null,
): Notice | null {
  const wanted = wantedGameLanguage(settings, info);
  const differs =
    info?.game_language_partial === true || (!!info?.game_language_applied && info.game_language_applied !== wanted);
  if (isBusy(state)) return { text: t('settings.gameLanguageBusy'), tone: 'accent' };
  if (info?.remote_version && info.game_languages.length > 0 && !info.game_languages.some((l) => l.code === wanted)) {
    return { text: t('settings.gameLanguageUnavailable'), tone: 'warn' };
  }
  if (differs && updatePending(info)) {
    return {
      text: t('settings.gameLanguageWithUpdate', { size: formatSize(info?.pending_size ?? 0, lang) }),
      tone: 'warn',
      action: t('settings.gameLanguageUpdateNow'),
    };
  }
  if (info?.game_language_partial) {
    return { text: t('settings.gameLanguagePartial'), tone: 'warn', action: t('settings.gameLanguageApplyNow') };
  }
  if (differs) return { text: t('settings.gameLanguagePending'), tone: 'warn', action: t('settings.gameLanguageApplyNow') };
  return null;
}

export function vulkanNotice(t: Translate, lang: string, state: ClientStateName, info: ClientInfo | null): Notice | null {
  const dxvk = info?.optional_overlays?.find((o) => o.id === 'dxvk');
  if (!dxvk) return null;
  const size = dxvk.switch_size > 0 ? dxvk.switch_size : (dxvk.total_size ?? 0);
  if (dxvk.wanted !== dxvk.applied && (info?.optional_deferred || state === 'Running')) {
    return { text: t('settings.vulkanAfterGame'), tone: 'accent' };
  }
  if (dxvk.wanted && !dxvk.available) return { text: t('settings.vulkanUnavailable'), tone: 'warn' };
  if (dxvk.wanted && !dxvk.applied && state === 'Downloading') {
    return { text: t('settings.vulkanDownloading', { size: formatSize(size, lang) }), tone: 'accent' };
  }
  if (dxvk.wanted && !dxvk.applied && state === 'Paused') return { text: t('settings.vulkanPaused'), tone: 'warn' };
  if (dxvk.wanted && !dxvk.applied && state === 'UpdateAvailable') return { text: t('settings.vulkanWithUpdate'), tone: 'warn' };
  if (!dxvk.wanted && dxvk.applied) return { text: t('settings.vulkanRemoving'), tone: 'accent' };
  return null;
}

export function showsVulkan(settings: Settings, info: ClientInfo | null): boolean {
  const dxvk = info?.optional_overlays?.find((o) => o.id === 'dxvk');
  return settings.vulkan_dxvk || dxvk?.available === true || dxvk?.applied === true;
}
