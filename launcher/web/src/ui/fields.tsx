// The select and the toggle row the settings view is made of.
import type { ReactNode } from 'react';
import { useId, useRef, useState } from 'react';
import { cx } from './Icon';

export interface SelectOption {
  value: string;
  label: string;
}

export function SelectField({ label, value, options, onChange, disabled = false, hint }: {
  label?: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  disabled?: boolean;
  hint?: ReactNode;
}) {
  const id = useId();
  // The arrow and letter keys on a closed list change its value at every press; each press
  // would be saved (a game language download asked for) on its own. A choice made by keys is
  // held, shown, and handed on by Enter or by leaving the list; Escape drops it. A choice in the
  // list's menu is handed on at once.
  const [held, setHeld] = useState<string | null>(null);
  const heldRef = useRef<string | null>(null);
  const keying = useRef(false);
  const hold = (next: string | null) => {
    heldRef.current = next;
    setHeld(next);
  };
  const commit = () => {
    const next = heldRef.current;
    if (next === null) return;
    hold(null);
    if (next !== value) onChange(next);
  };
  return (
    <div className="field">
      {label && <label className="field-label" htmlFor={id}>{label}</label>}
      <span className="field-input select-input">
        <select id={id} className="wg-input" value={held ?? value} disabled={disabled}
          onKeyDown={(e) => {
            if (e.key === 'Enter') return commit();
            if (e.key === 'Escape') return hold(null);
            // The key's own change follows before it is let go.
            if (e.key !== 'Tab') keying.current = true;
          }}
          onKeyUp={() => {
            keying.current = false;
          }}
          onChange={(e) => {
            if (keying.current) return hold(e.target.value);
            hold(null);
            onChange(e.target.value);
          }}
          onBlur={() => {
            keying.current = false;
            commit();
          }}>
          {options.map((o) => (
            <option key={o.value} value={o.value}>{o.label}</option>
          ))}
        </select>
        <svg className="select-arrow" viewBox="0 0 10 6" width="10" height="6" aria-hidden="true">
          <path d="M1 1l4 4 4-4" />
        </svg>
      </span>
      {hint}
    </div>
  );
}

export function ToggleRow({ label, checked, onChange, badge, hint, disabled = false }: {
  label: ReactNode;
  checked: boolean;
  onChange: (checked: boolean) => void;
  badge?: string;
  hint?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <label className={cx('toggle-row', disabled && 'is-disabled')}>
      <input type="checkbox" className="sr-hidden" checked={checked} disabled={disabled}
        onChange={(e) => onChange(e.target.checked)} />
      <span className={cx('wg-check', checked && 'is-checked')} />
      <span className="flex col gap4">
        <span className="toggle-label">
          {label}
          {badge && <span className="toggle-badge">{badge}</span>}
        </span>
        {hint && <span className="toggle-hint">{hint}</span>}
      </span>
    </label>
  );
}
