// Controls every view shares.
import {
  type ButtonHTMLAttributes,
  type FocusEvent,
  type KeyboardEvent,
  type ReactNode,
  type Ref,
  useId,
  useState,
} from 'react';
import { useTranslation } from 'react-i18next';
import { cx, Icon } from './Icon';

type ButtonVariant = 'primary' | 'dark' | 'danger' | 'link';

export type ButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'type'> & {
  variant?: ButtonVariant;
  small?: boolean;
  busy?: boolean;
  block?: boolean;
  type?: 'button' | 'submit';
  ref?: Ref<HTMLButtonElement>;
};

export function Button({
  children,
  variant = 'primary',
  small = false,
  busy = false,
  block = false,
  disabled = false,
  type = 'button',
  className,
  ref,
  ...rest
}: ButtonProps) {
  const classes = {
    primary: 'btn-light',
    dark: 'btn-dark',
    danger: 'btn-dark btn-danger',
    link: 'btn-link',
  }[variant];
  return (
    <button
      {...rest}
      ref={ref}
      type={type}
      className={cx(classes, small && 'is-small', block && 'is-block', 'flex center gap4', className)}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
    >
      {busy && <span className="spinner" />}
      {children}
    </button>
  );
}

export function NoticeStrip({ text }: { text?: string }) {
  const { t } = useTranslation();
  return (
    <div className="notice-strip" role="status">
      <span className="text-accent flex"><Icon name="offline" /></span>
      <span>{text ?? t('common.offline')}</span>
    </div>
  );
}

export function BootSpinner() {
  return (
    <div className="flex center grow">
      <div className="spinner is-large" />
    </div>
  );
}

export function TextField({
  label,
  value,
  onChange,
  error,
  hint,
  type = 'text',
  placeholder,
  autoComplete,
  autoFocus,
  maxLength,
  toggle = false,
  name,
  disabled,
  onBlur,
  onKeyDown,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  error?: string;
  hint?: ReactNode;
  type?: 'text' | 'email' | 'password';
  placeholder?: string;
  autoComplete?: string;
  autoFocus?: boolean;
  maxLength?: number;
  toggle?: boolean;
  name?: string;
  disabled?: boolean;
  onBlur?: (e: FocusEvent<HTMLInputElement>) => void;
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
}) {
  const [shown, setShown] = useState(false);
  const id = useId();
  const inputType = toggle ? (shown ? 'text' : 'password') : type;
  return (
    <div className="field">
      <label className="field-label" htmlFor={id}>{label}</label>
      <span className="field-input">
        <input id={id} className={cx('wg-input', error && 'is-error', toggle && 'has-toggle')} type={inputType} value={value}
          name={name} placeholder={placeholder} autoComplete={autoComplete} autoFocus={autoFocus} maxLength={maxLength}
          disabled={disabled} onBlur={onBlur} onKeyDown={onKeyDown} aria-invalid={error ? true : undefined}
          onChange={(e) => onChange(e.target.value)} />
        {toggle && (
          <button type="button" className="field-eye" tabIndex={-1} aria-label={shown ? 'hide' : 'show'}
            onClick={() => setShown(!shown)}>
            <Icon name={shown ? 'eyeOff' : 'eye'} size={14} />
          </button>
        )}
      </span>
      {error ? <span className="field-error">{error}</span> : hint}
    </div>
  );
}

export function CheckField({
  checked,
  onChange,
  children,
  error,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  children: ReactNode;
  error?: string;
}) {
  const marked = !!error && !checked;
  return (
    <div className="field">
      <label className="check-field">
        <input type="checkbox" className="sr-hidden" checked={checked} aria-invalid={marked || undefined}
          onChange={(e) => onChange(e.target.checked)} />
        <span className={cx('wg-check', checked && 'is-checked', marked && 'is-error')} />
        <span>{children}</span>
      </label>
      {error && <span className="field-error check-error">{error}</span>}
    </div>
  );
}
