// A refused or failed mod operation as a sentence.
import type { AppError } from '../bridge/bridge';

type Translate = (key: string, values?: Record<string, unknown>) => string;

const CONFLICT_MOD = 'conflict_mod:';
const CONFLICT_CLIENT = 'conflict_client:';
const BACKUP_KEPT = 'backup_kept:';

export function modsErrorText(error: AppError, t: Translate): string {
  const value = error.code ?? error.message;
  if (value === 'game_running') return t('mods.errGameRunning');
  if (value === 'update_busy') return t('mods.errUpdateBusy');
  if (value === 'mod_unverified') return t('mods.errUnverified');
  if (value.startsWith(CONFLICT_MOD)) return t('mods.errConflictMod', { name: value.slice(CONFLICT_MOD.length) });
  if (value.startsWith(CONFLICT_CLIENT)) {
    return t('mods.errConflictClient', { path: value.slice(CONFLICT_CLIENT.length) });
  }
  if (value.startsWith(BACKUP_KEPT)) return t('mods.errBackupKept', { path: value.slice(BACKUP_KEPT.length) });
  return error.message;
}
