// shell-host: the page bridge of the main window.
// Injected into every top-level page of the main window, before the page's own scripts run.
// Defines window.__KELVO_SHELL__ on the two allowed origins only: the app origin and the
// scanner's loopback origin. A local page, a stranger's page or a bad origin gets no bridge.
// The host's policy::bridge_script and the web app's mirror of it, bridgeScript, replace the one
// allow-list marker below with the JSON array of allowed origins and change nothing else.
// invoke forwards to the shell's own IPC object; the host's capability (shell-bridge, two remote
// origins) and each command's own caller check still decide what a call may do. This script
// grants nothing by itself.
(function () {
  "use strict";
  const allowed = /*KELVO_ALLOWED_ORIGINS*/ [];
  let origin;
  try {
    origin = window.location.origin;
  } catch (e) {
    return;
  }
  if (allowed.indexOf(origin) === -1) {
    return;
  }
  if ("__KELVO_SHELL__" in window) {
    return;
  }
  const bridge = {
    invoke(command, args) {
      // Looked up at every call: the shell may define its IPC object after this script ran.
      const ipc = window.__KELVO_IPC__;
      if (!ipc || typeof ipc.invoke !== "function") {
        return Promise.reject(new Error("shell_bridge_unavailable"));
      }
      return ipc.invoke(command, args);
    },
  };
  Object.defineProperty(window, "__KELVO_SHELL__", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
