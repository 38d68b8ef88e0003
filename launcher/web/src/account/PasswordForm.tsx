// The password change form of the profile tab.
import { type FormEvent, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { authCommands, normalizeError } from '../bridge/bridge';
import { passwordRule } from '../auth/rules';
import { errorText } from '../i18n/errorText';
import { useUiStore } from '../stores/ui';
import { Button, TextField } from '../ui/controls';

type Field = 'old' | 'new' | 'repeat';
export type PasswordErrors = Partial<Record<Field, string>>;

// Every check at once; the values are translation keys.
export function passwordFormErrors(old: string, next: string, repeat: string, login: string): PasswordErrors {
  const errors: PasswordErrors = {};
  if (old === '') errors.old = 'auth.errors.required';
  const rule = passwordRule(next, login);
  if (rule) errors.new = rule;
  if (repeat !== next) errors.repeat = 'auth.errors.password_mismatch';
  return errors;
}

export function PasswordForm({ login }: { login: string }) {
  const { t } = useTranslation();
  const [old, setOld] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [errors, setErrors] = useState<PasswordErrors>({});
  const [formError, setFormError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setFormError(null);
    const keys = passwordFormErrors(old, next, repeat, login);
    setErrors(Object.fromEntries(Object.entries(keys).map(([f, k]) => [f, t(k)])));
    if (Object.keys(keys).length > 0) return;
    setBusy(true);
    try {
      await authCommands.changePassword(old, next);
      useUiStore.getState().toast(t('account.passwordChanged'), 'success');
      setOld('');
      setNext('');
      setRepeat('');
    } catch (raw) {
      const error = normalizeError(raw);
      const { message, field } = errorText(error, t);
      if (error.code === 'invalid_credentials') setErrors({ old: t('account.wrongCurrentPassword') });
      else if (field === 'password') setErrors({ new: message });
      else setFormError(message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="card account-card" noValidate onSubmit={(e) => void submit(e)} data-testid="password-form">
      <div className="section-title">{t('account.sectionPassword')}</div>
      <div className="password-fields">
        <TextField label={t('account.oldPassword')} value={old} onChange={setOld} toggle autoComplete="current-password" error={errors.old} />
        <TextField label={t('account.newPassword')} value={next} onChange={setNext} toggle autoComplete="new-password" error={errors.new} />
        <TextField label={t('account.newPasswordRepeat')} value={repeat} onChange={setRepeat} toggle autoComplete="new-password" error={errors.repeat} />
      </div>
      {formError && <div className="field-error" data-testid="password-form-error">{formError}</div>}
      <Button small type="submit" busy={busy} disabled={old === '' || next === ''}>{t('account.changePassword')}</Button>
    </form>
  );
}
