// The shell's script bindings. This file and bridge.ts are the only places that touch them.
export type Unlisten = () => void;
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}
export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __KRVN__?: Transport;
  }
}

let override: Transport | null = null;

// Tests put their own transport in place of the shell's.
export function setTransport(t: Transport | null): void {
  override = t;
}

export function transport(): Transport {
  const t = override ?? window.__KRVN__;
  if (!t) throw new Error('the launcher bridge is not available');
  return t;
}
