// Hands link clicks that would open a new browsing context to the opener facility, which opens
// them with the system's default handler instead of inside the application.
//
// A click qualifies when it is made with the primary button, without Meta or Alt, on an `a`
// element that has an address, when the link targets "_blank" or Ctrl or Shift is held, and the
// address is an http, https, mailto or tel URL. A click that the page has already handled
// (defaultPrevented) is left alone.
(function () {
  'use strict';
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];

  function linkOf(event) {
    var path = typeof event.composedPath === 'function' ? event.composedPath() : [event.target];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.tagName === 'A' && typeof node.hasAttribute === 'function' &&
          node.hasAttribute('href')) {
        return node;
      }
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    var link = linkOf(event);
    if (!link || !(link.target === '_blank' || event.ctrlKey || event.shiftKey)) {
      return;
    }
    var url;
    try {
      url = new URL(link.href);
    } catch (e) {
      return;
    }
    if (schemes.indexOf(url.protocol) < 0) {
      return;
    }
    var ipc = window.__KELVO_IPC__;
    if (!ipc || typeof ipc.invoke !== 'function') {
      return;
    }
    event.preventDefault();
    Promise.resolve(ipc.invoke('plugin:opener|open_url', {url: url.href})).catch(function () {});
  });
})();
