// The guest's screen: sign in, or create an account while the server takes new ones.
import { type FormEvent, type MouseEvent, useEffect, useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { openLink } from '../bridge/bridge';
import { errorText } from '../i18n/errorText';
import { useAuthStore } from '../stores/auth';
import { useUiStore } from '../stores/ui';
import { Button, CheckField, NoticeStrip, TextField } from '../ui/controls';
import { cx } from '../ui/Icon';
import { type FieldErrors, passwordStrength, type RegisterFields, registerErrors } from './rules';

// The server rules; a setting of the build.
export const RULES_URL: string = import.meta.env.VITE_RULES_URL ?? 'https://korvane.pro/rules';

const STRENGTH_COLOURS = ['', 'var(--danger)', 'var(--accent-dark)', 'var(--accent)', 'var(--success)'];
const STRENGTH_LABELS = ['auth.strength.label', 'auth.strength.weak', 'auth.strength.fair', 'auth.strength.good', 'auth.strength.strong'];

export function StrengthMeter({ level }: { level: number }) {
  const { t } = useTranslation();
  return (
    <span className="strength" data-testid="strength" data-level={level}>
      {[1, 2, 3, 4].map((bar) => (
        <span key={bar} className="strength-bar" style={bar <= level ? { background: STRENGTH_COLOURS[level] } : undefined} />
      ))}
      <span className="strength-label">{t(STRENGTH_LABELS[level])}</span>
    </span>
  );
}

function SwitchLine({ text, action, onClick }: { text: string; action: string; onClick: () => void }) {
  return (
    <div className="auth-switch">
      {text}{' '}
      <button type="button" className="btn-link text-link" onClick={onClick}>{action}</button>
    </div>
  );
}

function LoginForm({ onRegister }: { onRegister: () => void }) {
  const { t } = useTranslation();
  const busy = useAuthStore((s) => s.busy);
  const [login, setLogin] = useState('');
  const [password, setPassword] = useState('');
  const [errors, setErrors] = useState<FieldErrors<'user' | 'password'>>({});
  const [formError, setFormError] = useState<string | null>(null);

  async function submit(e: FormEvent) {
    e.preventDefault();
    const auth = useAuthStore.getState();
    auth.clearError();
    setFormError(null);
    const found: FieldErrors<'user' | 'password'> = {};
    if (login.trim() === '') found.user = t('auth.errors.required');
    if (password === '') found.password = t('auth.errors.required');
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    const ok = await auth.login(login.trim(), password);
    const error = useAuthStore.getState().error;
    if (!ok && error) setFormError(errorText(error, t).message);
  }

  return (
    <form noValidate onSubmit={submit} data-testid="login-form">
      <TextField label={t('auth.login')} value={login} autoComplete="username" autoFocus error={errors.user}
        onChange={(v) => { setLogin(v); setErrors({ ...errors, user: undefined }); }} />
      <TextField label={t('auth.password')} value={password} toggle autoComplete="current-password" error={errors.password}
        onChange={(v) => { setPassword(v); setErrors({ ...errors, password: undefined }); }} />
      {formError && <div className="form-error" role="alert">{formError}</div>}
      <Button type="submit" block busy={busy} className="btn-submit">{t('auth.submitLogin')}</Button>
      <SwitchLine text={t('auth.noAccount')} action={t('auth.goRegister')} onClick={onRegister} />
    </form>
  );
}

function RegisterForm({ onLogin }: { onLogin: () => void }) {
  const { t } = useTranslation();
  const busy = useAuthStore((s) => s.busy);
  const [input, setInput] = useState({ nickname: '', login: '', password: '', password2: '', rules: false });
  const [errors, setErrors] = useState<FieldErrors<RegisterFields>>({});
  const [formError, setFormError] = useState<string | null>(null);
  const edit = <K extends RegisterFields>(field: K, value: (typeof input)[K]) => {
    setInput({ ...input, [field]: value });
    setErrors({ ...errors, [field]: undefined });
  };

  async function submit(e: FormEvent) {
    e.preventDefault();
    setFormError(null);
    const auth = useAuthStore.getState();
    auth.clearError();
    const found = registerErrors(input);
    setErrors(found);
    if (Object.keys(found).length > 0) return;
    const ok = await auth.register(input.nickname.trim(), input.login.trim(), input.password);
    const error = useAuthStore.getState().error;
    if (ok || !error) return;
    const text = errorText(error, t);
    if (text.field) setErrors({ [text.field]: text.message });
    else setFormError(text.message);
  }

  const shown = (field: RegisterFields) => {
    const value = errors[field];
    return value === undefined ? undefined : value.startsWith('auth.') ? t(value) : value;
  };
  const openRules = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    openLink(RULES_URL).catch(() => {});
  };

  return (
    <form noValidate onSubmit={submit} data-testid="register-form">
      <TextField label={t('auth.nickname')} value={input.nickname} placeholder={t('auth.nicknamePlaceholder')}
        autoComplete="username" autoFocus maxLength={24} error={shown('nickname')} onChange={(v) => edit('nickname', v)} />
      <TextField label={t('auth.email')} type="email" value={input.login} placeholder={t('auth.emailPlaceholder')}
        autoComplete="email" maxLength={64} error={shown('login')} onChange={(v) => edit('login', v)}
        hint={<span className="field-hint">{t('auth.loginHint')}</span>} />
      <TextField label={t('auth.password')} value={input.password} toggle placeholder={t('auth.passwordPlaceholder')}
        autoComplete="new-password" error={shown('password')} onChange={(v) => edit('password', v)}
        hint={<StrengthMeter level={passwordStrength(input.password)} />} />
      <TextField label={t('auth.passwordRepeat')} value={input.password2} toggle autoComplete="new-password"
        error={shown('password2')} onChange={(v) => edit('password2', v)} />
      <CheckField checked={input.rules} error={shown('rules')} onChange={(v) => edit('rules', v)}>
        <Trans i18nKey="auth.acceptRules" components={{ rules: <a href="#" className="text-link" onClick={openRules} /> }} />
      </CheckField>
      {formError && <div className="form-error" role="alert">{formError}</div>}
      <Button type="submit" block busy={busy} className="btn-submit">{t('auth.submitRegister')}</Button>
      <SwitchLine text={t('auth.haveAccount')} action={t('auth.goLogin')} onClick={onLogin} />
    </form>
  );
}

export function AuthScreen() {
  const { t } = useTranslation();
  const [mode, setMode] = useState<'login' | 'register'>('login');
  const open = useUiStore((s) => s.server?.registration_open !== false);
  const keyring = useAuthStore((s) => (s.error?.kind === 'keyring' ? s.error.message : null));
  useEffect(() => {
    void useUiStore.getState().pollServer();
  }, []);
  useEffect(() => {
    if (!open) setMode('login');
  }, [open]);
  const register = mode === 'register' && open;
  return (
    <div className="auth-screen">
      <div className="wg-dialog auth-card" data-testid="sign-in">
        <div className="auth-title-row">
          <div className="wg-dialog-title">{register ? t('auth.registerTitle') : t('auth.loginTitle')}</div>
          {open && (
            <button type="button" className={cx('btn-dark', register && 'is-active')} onClick={() => setMode('register')}>
              {t('auth.tabRegister')}
            </button>
          )}
          <button type="button" className={cx('btn-dark', !register && 'is-active')} onClick={() => setMode('login')}>
            {t('auth.tabLogin')}
          </button>
        </div>
        <div className="wg-dialog-body">
          {!open && <NoticeStrip text={t('auth.registrationClosed')} />}
          {register ? (
            <RegisterForm key="register" onLogin={() => setMode('login')} />
          ) : (
            <LoginForm key="login" onRegister={() => { if (open) setMode('register'); }} />
          )}
          {keyring && <div className="keyring-error">{keyring}</div>}
        </div>
      </div>
    </div>
  );
}
