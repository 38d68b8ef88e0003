// A layer that holds the page while its dialog shows: everything else is inert (no clicks, no
// focus, nothing for assistive tools), Tab cycles inside the dialog, and the focus goes back to
// where it was when the layer closes. Layers stack: the newest one holds the page.
import { type MouseEventHandler, type ReactNode, useEffect, useRef } from 'react';

// What stays usable beside every dialog: the caption, so the window can still be moved,
// minimised and closed (all but its Settings button, which would change the view behind), and
// the toasts.
const ALWAYS_KEPT = '.caption > :not(.sysbtn-opt):not(.sysbtn-sep), .toast-list';

interface Layer {
  element: HTMLElement;
  // The dialog's current Escape handler, if it has one; read at the key press.
  escape: { readonly current: (() => void) | undefined };
  restore: Element | null;
}

const layers: Layer[] = [];
// The elements this module made inert, so that inert set by anyone else is left alone.
const marked = new Set<Element>();
let observer: MutationObserver | null = null;

const TAB_STOPS = 'a[href], button, input, select, textarea, [tabindex]';

function tabStops(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TAB_STOPS)).filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && el.closest('[inert]') === null,
  );
}

// Marks every element that is neither a kept element nor holds one, walking up from the kept ones.
function hold(): void {
  const top = layers.at(-1);
  const wanted = new Set<Element>();
  const path = new Set<Element>();
  if (top) {
    const kept = new Set<Element>([top.element, ...document.querySelectorAll(ALWAYS_KEPT)]);
    for (const el of kept) {
      for (let n: Element | null = el; n && n !== document.documentElement; n = n.parentElement) path.add(n);
    }
    for (const el of path) {
      if (kept.has(el)) continue;
      for (const child of el.children) {
        if (!path.has(child) && child.tagName !== 'SCRIPT') wanted.add(child);
      }
    }
  }
  for (const el of marked) {
    if (!wanted.has(el)) {
      el.removeAttribute('inert');
      marked.delete(el);
    }
  }
  for (const el of wanted) {
    if (marked.has(el) || el.hasAttribute('inert')) continue;
    el.setAttribute('inert', '');
    marked.add(el);
  }
  // A part drawn while the dialog shows (a banner, another footer) is made inert as it appears.
  observer?.disconnect();
  observer = null;
  if (top && typeof MutationObserver !== 'undefined') {
    observer = new MutationObserver(hold);
    for (const el of path) observer.observe(el, { childList: true });
  }
}

function onKey(e: KeyboardEvent): void {
  const top = layers.at(-1);
  if (!top) return;
  if (e.key === 'Escape' && top.escape.current) {
    top.escape.current();
    return;
  }
  // In WebKitGTK, Shift+Tab does not arrive as the key "Tab"; its key code is Tab's all the same.
  if (e.key !== 'Tab' && e.keyCode !== 9) return;
  e.preventDefault();
  const stops = tabStops(top.element);
  if (stops.length === 0) {
    top.element.focus();
    return;
  }
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const step = e.shiftKey ? -1 : 1;
  const next = at === -1 ? (e.shiftKey ? stops.length - 1 : 0) : (at + step + stops.length) % stops.length;
  // Moved by the key, not by a script of the page's own: WebKit shows the ring only when told.
  stops[next].focus({ focusVisible: true } as FocusOptions);
}

function open(layer: Layer): void {
  if (layers.length === 0) window.addEventListener('keydown', onKey, true);
  layers.push(layer);
  hold();
  // The dialog itself takes the focus, not its first button: a dialog opened by Enter would
  // otherwise have that same key press its button (a news card's Enter closed it at once).
  (layer.element.querySelector<HTMLElement>('[role=dialog]') ?? layer.element).focus();
}

function close(layer: Layer): void {
  const wasTop = layers.at(-1) === layer;
  layers.splice(layers.indexOf(layer), 1);
  hold();
  if (layers.length === 0) window.removeEventListener('keydown', onKey, true);
  const back = layer.restore as HTMLElement | null;
  if (wasTop && back?.isConnected && back.closest('[inert]') === null) back.focus();
}

// Whether a dialog took the focus from the element that is losing it: the element is under a layer
// now, or the focus went into a dialog. A field commits nothing on such a blur: the player did not
// leave it, and gets it back with its text when the dialog closes.
export function blurredByDialog(e: { currentTarget: Element; relatedTarget: EventTarget | null }): boolean {
  if (e.currentTarget.closest('[inert]') !== null) return true;
  const to = e.relatedTarget instanceof Element ? e.relatedTarget.closest('[role=dialog]') : null;
  return to !== null && !to.contains(e.currentTarget);
}

export function ModalLayer({ className, testId, onEscape, onClick, children }: {
  className: string;
  testId: string;
  onEscape?: () => void;
  onClick?: MouseEventHandler<HTMLDivElement>;
  children: ReactNode;
}) {
  const ref = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    const layer: Layer = {
      element: ref.current!,
      escape,
      restore: document.activeElement,
    };
    open(layer);
    return () => close(layer);
  }, []);
  return (
    <div ref={ref} className={className} data-testid={testId} onClick={onClick}>
      {children}
    </div>
  );
}
