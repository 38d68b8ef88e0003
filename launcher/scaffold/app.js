// Placeholder page until the real interface is embedded: shows the backend's application
// information, then asks the shell to show the window (it starts hidden).
(function () {
  'use strict';
  const bridge = window.__KRVN__;
  const info = document.getElementById('info');

  function call(command, args) {
    return bridge.invoke(command, args || {});
  }

  document.getElementById('caption').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target.tagName !== 'BUTTON') call('plugin:window|start_dragging').catch(() => {});
  });
  document.getElementById('minimize').addEventListener('click', () => {
    call('plugin:window|minimize').catch(() => {});
  });
  document.getElementById('close').addEventListener('click', () => {
    call('plugin:window|close').catch(() => {});
  });

  call('get_app_info')
    .then((answer) => { info.textContent = JSON.stringify(answer, null, 2); })
    .catch((error) => { info.textContent = 'get_app_info failed: ' + JSON.stringify(error); })
    .finally(() => { call('plugin:window|show').catch(() => {}); });
})();
