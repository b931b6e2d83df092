// Hands link clicks that would open a new browsing context to the opener facility, which opens
// them with the system's default handler instead of inside the application.
//
// A click qualifies when it is made with the primary button, without Meta or Alt, on an `a`
// element that has an address, when the link targets "_blank" or Ctrl or Shift is held, and the
// address is an http, https, mailto or tel URL. A click that the page has already handled
// (defaultPrevented) is left alone.
//
// The script takes a click only when the shell lets this page call the opener's command: it asks
// once, as soon as the IPC object exists. Until the answer has come, and when it is no, clicks
// stay with the web view, which hands a new-window request to the window's own hook.
//
// The shell fills in the two command names when it hands the script out.
(function () {
  'use strict';
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  var openCommand = '@OPEN_URL_COMMAND@';
  var allowedQuery = '@COMMAND_ALLOWED_QUERY@';
  var allowed = false;
  var asked = false;

  function ipcObject() {
    var ipc = window.__KELVO_IPC__;
    return ipc && typeof ipc.invoke === 'function' ? ipc : null;
  }

  function ask() {
    var ipc = ipcObject();
    if (asked || !ipc) {
      return;
    }
    asked = true;
    var answer;
    try {
      answer = ipc.invoke(allowedQuery, {command: openCommand});
    } catch (e) {
      return;
    }
    Promise.resolve(answer).then(function (value) {
      allowed = value === true;
    }, function () {
      allowed = false;
    });
  }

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

  ask();
  if (!asked) {
    // The IPC object may be defined after this script: ask once the document is parsed.
    window.addEventListener('DOMContentLoaded', ask);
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
    ask();
    var ipc = ipcObject();
    if (!ipc || !allowed) {
      return;
    }
    event.preventDefault();
    Promise.resolve(ipc.invoke(openCommand, {url: url.href})).catch(function () {});
  });
})();
