// A backend error as a sentence for the player, and the form field it concerns.
import type { AppError } from '../bridge/bridge';

type Translate = (key: string, values?: Record<string, unknown>) => string;
export type ErrorField = 'nickname' | 'login' | 'password';

export const KNOWN_CODES: Record<string, ErrorField | undefined> = {
  invalid_nick: 'nickname',
  invalid_login: 'login',
  invalid_password: 'password',
  credentials_required: undefined,
  nick_taken: 'nickname',
  login_taken: 'login',
  invalid_credentials: undefined,
  registration_closed: undefined,
  auth_required: undefined,
  too_many_requests: undefined,
  too_many_attempts: undefined,
  weak_password: 'password',
  invalid_token: undefined,
  session_revoked: undefined,
  invalid_refresh: undefined,
};

export function errorCode(error: AppError): string | undefined {
  if (error.code !== undefined && error.code !== null) return error.code || undefined;
  if (error.kind === 'validation') return String(error.message ?? '').trim() || undefined;
  return undefined;
}

export function errorText(error: AppError, t: Translate): { message: string; field?: ErrorField } {
  if (error.kind === 'rate_limited') {
    if (error.retry_after) {
      return { message: t('auth.errors.too_many_requests_retry', { seconds: error.retry_after }) };
    }
    if (error.code === 'too_many_attempts') return { message: t('auth.errors.too_many_attempts') };
    return { message: t('auth.errors.too_many_requests') };
  }
  const code = errorCode(error);
  if (code !== undefined && Object.hasOwn(KNOWN_CODES, code)) {
    const field = KNOWN_CODES[code];
    return field ? { message: t(`auth.errors.${code}`), field } : { message: t(`auth.errors.${code}`) };
  }
  if (error.kind === 'network') return { message: t('auth.errors.network') };
  if (error.kind === 'unauthorized') return { message: t('auth.errors.auth_required') };
  if (error.kind === 'api' && error.message) return { message: error.message };
  return { message: t('auth.errors.unknown', { message: error.message }) };
}

// A refused settings save as the player reads it: the backend's refusals of oversized texts are
// bare codes, given a sentence here; any other refusal keeps the backend's message.
export function settingsErrorText(error: AppError | null | undefined, t: Translate): string {
  const code = error?.code;
  if (code === 'install_dir_too_long' || code === 'api_base_override_too_long') return t(`settings.errors.${code}`);
  return error?.message ?? '';
}
