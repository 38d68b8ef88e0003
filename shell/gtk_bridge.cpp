// The page side of the bridge, injected before the page's own scripts.
#include "shell/gtk_internal.hpp"

namespace krvn::shell {

// Calls carry an id; the backend answers through __KRVN_IPC__.reply(id, ok, value) and sends
// events through __KRVN_IPC__.event(name, payload). Listeners are kept here, in the page;
// "plugin:event|listen" only lets the permission table decide whether the page may listen.
// Pressing an element that itself carries the attribute data-krvn-drag-region (not its
// children, so caption buttons keep working) moves the window; a double press toggles maximize.
std::string_view bridge_script() {
  return R"JS((() => {
  if (window.__KRVN__) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.krvn;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function listen(event, handler) {
    const name = String(event);
    const key = nextListener++;
    let byKey = listeners.get(name);
    if (!byKey) listeners.set(name, (byKey = new Map()));
    byKey.set(key, handler);
    const unlisten = () => {
      const current = listeners.get(name);
      if (current && current.delete(key)) {
        if (current.size === 0) listeners.delete(name);
        invoke('plugin:event|unlisten', { event: name }).catch(() => {});
      }
    };
    return invoke('plugin:event|listen', { event: name }).then(() => unlisten, (e) => {
      byKey.delete(key);
      throw e;
    });
  }

  const ipc = Object.freeze({
    reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
    event(name, payload) {
      const byKey = listeners.get(name);
      if (!byKey) return;
      for (const handler of Array.from(byKey.values())) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__KRVN_IPC__', { value: ipc });
  Object.defineProperty(window, '__KRVN__', { value: Object.freeze({ invoke, listen }), enumerable: true });

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.hasAttribute('data-krvn-drag-region')) return;
    e.preventDefault();
    invoke(e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging').catch(() => {});
  });
})();
)JS";
}

}  // namespace krvn::shell
