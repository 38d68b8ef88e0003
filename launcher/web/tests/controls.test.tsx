import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { Button, CheckField, TextField } from '../src/ui/controls';

afterEach(cleanup);

describe('text field', () => {
  const cases: Array<[string, { error?: string; toggle?: boolean }, string | null]> = [
    // props -> aria-invalid of the input
    ['without an error', {}, null],
    ['with an error', { error: 'Required' }, 'true'],
    ['a password field with an error', { error: 'Required', toggle: true }, 'true'],
  ];
  it.each(cases)('marks the input for assistive tools %s', (_what, props, invalid) => {
    render(<TextField label="Login" value="" onChange={() => {}} {...props} />);
    const input = screen.getByLabelText('Login');
    expect(input.getAttribute('aria-invalid')).toBe(invalid);
    expect(input.classList.contains('is-error')).toBe(invalid !== null);
  });

  it('keeps the eye button out of the tab order and still toggles the text', () => {
    render(<TextField label="Password" value="secret" onChange={() => {}} toggle />);
    const eye = screen.getByRole('button', { name: 'show' });
    expect(eye.tabIndex).toBe(-1);
    fireEvent.click(eye);
    expect((screen.getByLabelText('Password') as HTMLInputElement).type).toBe('text');
    expect(screen.getByRole('button', { name: 'hide' }).tabIndex).toBe(-1);
  });
});

describe('check field', () => {
  const cases: Array<[string, boolean, string | undefined, boolean]> = [
    // checked, error -> box outlined in the danger colour
    ['unchecked with an error', false, 'You must accept the rules', true],
    ['checked with an error', true, 'You must accept the rules', false],
    ['unchecked without an error', false, undefined, false],
  ];
  it.each(cases)('%s', (_what, checked, error, outlined) => {
    const { container } = render(<CheckField checked={checked} error={error} onChange={() => {}}>Rules</CheckField>);
    expect(container.querySelector('.wg-check')!.classList.contains('is-error')).toBe(outlined);
    expect(screen.getByRole('checkbox').getAttribute('aria-invalid')).toBe(outlined ? 'true' : null);
    const line = container.querySelector('.field-error');
    expect(line?.textContent).toBe(error);
    // The error line sits under the label, not under the box.
    if (line) expect(line.classList.contains('check-error')).toBe(true);
  });
});

describe('button', () => {
  it('passes other attributes and its element through', () => {
    const ref = createRef<HTMLButtonElement>();
    render(<Button ref={ref} aria-label="Install now" data-testid="install" name="go">Install</Button>);
    const button = screen.getByTestId('install');
    expect(ref.current).toBe(button);
    expect(button.getAttribute('aria-label')).toBe('Install now');
    expect(button.getAttribute('name')).toBe('go');
    expect(button.className).toContain('btn-light');
  });

  it('shows the ring and is disabled while busy', () => {
    const { container } = render(<Button busy>Save</Button>);
    expect(container.querySelector('.spinner')).not.toBeNull();
    expect((screen.getByRole('button') as HTMLButtonElement).disabled).toBe(true);
  });
});
