// What the forms check before anything is sent.

export const NICK_PATTERN = /^[A-Za-z0-9_]{3,24}$/;
export const LOGIN_PATTERN = /^[A-Za-z0-9_.\-@+]{3,64}$/;

// The key of the error text, or null for an acceptable password. Lengths in UTF-16 units.
export function passwordRule(password: string, login?: string): string | null {
  if (password.length < 8 || password.length > 128) return 'auth.errors.invalid_password';
  if (/^[0-9]+$/.test(password)) return 'auth.errors.weak_password';
  const trimmed = login?.trim() ?? '';
  if (login && password.toLowerCase() === trimmed.toLowerCase()) return 'auth.errors.weak_password';
  return null;
}

export function passwordStrength(password: string): number {
  if (password === '') return 0;
  let points = 0;
  if (password.length >= 8) points++;
  if (password.length >= 12) points++;
  if (/[a-z]/.test(password) && /[A-Z]/.test(password)) points++;
  if (/[0-9]/.test(password)) points++;
  if (/[^A-Za-z0-9]/.test(password)) points++;
  return Math.min(4, Math.max(1, Math.ceil(points * 0.8)));
}

export type RegisterFields = 'nickname' | 'login' | 'password' | 'password2' | 'rules';
export type FieldErrors<K extends string> = Partial<Record<K, string>>;

export interface RegisterInput {
  nickname: string;
  login: string;
  password: string;
  password2: string;
  rules: boolean;
}

// Every check at once; the values are translation keys.
export function registerErrors(input: RegisterInput): FieldErrors<RegisterFields> {
  const errors: FieldErrors<RegisterFields> = {};
  const nickname = input.nickname.trim();
  if (nickname === '') errors.nickname = 'auth.errors.required';
  else if (!NICK_PATTERN.test(nickname)) errors.nickname = 'auth.errors.invalid_nick';
  const login = input.login.trim();
  if (login === '') errors.login = 'auth.errors.required';
  else if (!LOGIN_PATTERN.test(login)) errors.login = 'auth.errors.invalid_login';
  if (input.password === '') errors.password = 'auth.errors.required';
  else {
    const rule = passwordRule(input.password, input.login);
    if (rule) errors.password = rule;
  }
  if (input.password2 !== input.password) errors.password2 = 'auth.errors.password_mismatch';
  if (!input.rules) errors.rules = 'auth.errors.rules_required';
  return errors;
}
