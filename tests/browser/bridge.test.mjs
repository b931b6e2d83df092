// The main window's bridge script, as bridge-script prints it, installed in a real engine the way
// the shell installs an initialization script: before any script of the page.
//
// Origins: the app stands at http://app.localhost:A and the engine at http://127.0.0.1:E, both
// served by plain test servers; a third server at http://127.0.0.1:O is another port of the
// engine's host; the local files come from kelvo-pages at http://pages.localhost:P.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  bridgeScript,
  ipcGlobalName,
  launchBrowser,
  startPagesServer,
  startServers,
  startStaticServer,
} from "./harness.mjs";

const BRIDGE = "__KELVO_SHELL__";

// The page's own first script records what it found, so the test sees the state before any page
// script could have changed it.
const PAGE = `<!DOCTYPE html><html><head><script>
window.bridgeAtFirstScript = Object.getOwnPropertyDescriptor(window, "${BRIDGE}") !== undefined;
</script></head><body>page</body></html>`;

let browser;
let servers = [];
let origins;
let script;
let ipcName;

before(async () => {
  const [app, engine, other, pages] = await startServers([
    startStaticServer({ "/": PAGE }),
    startStaticServer({ "/": PAGE }),
    startStaticServer({ "/": PAGE }),
    startPagesServer(),
  ]);
  servers = [app, engine, other, pages];
  origins = {
    app: `http://app.localhost:${app.port}`,
    engine: `http://127.0.0.1:${engine.port}`,
    otherPort: `http://127.0.0.1:${other.port}`,
    appByAddress: `http://127.0.0.1:${app.port}`,
    pages: `http://pages.localhost:${pages.port}`,
  };
  script = bridgeScript([origins.app, origins.engine]);
  ipcName = ipcGlobalName();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await Promise.all(servers.map((server) => server.stop()));
});

// A page in a context of its own whose every document gets the bridge script first.
async function open(url) {
  const context = await browser.newContext();
  await context.addInitScript({ content: script });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  await page.goto(url);
  return { page, errors, close: () => context.close() };
}

describe("on an allowed origin", { concurrency: true }, () => {
  for (const which of ["app", "engine"]) {
    test(`a page of the ${which} has a frozen, fixed, hidden bridge from the start`, async () => {
      const { page, errors, close } = await open(`${origins[which]}/`);
      try {
        const state = await page.evaluate((name) => {
          "use strict";
          const bridge = window[name];
          const invoke = bridge.invoke;
          const descriptor = Object.getOwnPropertyDescriptor(window, name);
          let listed = false;
          for (const key in window) if (key === name) listed = true;
          const attempts = {
            assign: () => {
              window[name] = {};
            },
            delete: () => {
              delete window[name];
            },
            redefine: () => Object.defineProperty(window, name, { value: {} }),
            assignInvoke: () => {
              bridge.invoke = () => Promise.resolve("hijacked");
            },
            deleteInvoke: () => {
              delete bridge.invoke;
            },
            addMember: () => {
              bridge.extra = 1;
            },
          };
          const refused = {};
          for (const [label, attempt] of Object.entries(attempts)) {
            try {
              attempt();
              refused[label] = "went through";
            } catch (error) {
              refused[label] = error.constructor.name;
            }
          }
          return {
            atFirstScript: window.bridgeAtFirstScript,
            frozen: Object.isFrozen(bridge),
            members: Object.getOwnPropertyNames(bridge),
            invokeType: typeof invoke,
            writable: descriptor.writable,
            configurable: descriptor.configurable,
            enumerable: descriptor.enumerable,
            inKeys: Object.keys(window).includes(name),
            listed,
            refused,
            sameAfter: window[name] === bridge && bridge.invoke === invoke,
          };
        }, BRIDGE);
        assert.deepEqual(state, {
          atFirstScript: true,
          frozen: true,
          members: ["invoke"],
          invokeType: "function",
          writable: false,
          configurable: false,
          enumerable: false,
          inKeys: false,
          listed: false,
          refused: {
            assign: "TypeError",
            delete: "TypeError",
            redefine: "TypeError",
            assignInvoke: "TypeError",
            deleteInvoke: "TypeError",
            addMember: "TypeError",
          },
          sameAfter: true,
        });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }

  test("a second run of the script in the same document changes nothing", async () => {
    const { page, errors, close } = await open(`${origins.app}/`);
    try {
      const before = await page.evaluateHandle((name) => window[name], BRIDGE);
      await page.evaluate(script);
      assert.equal(
        await page.evaluate(([name, old]) => window[name] === old, [BRIDGE, before]),
        true,
      );
      assert.deepEqual(errors, []);
    } finally {
      await close();
    }
  });

  test("invoke rejects with shell_bridge_unavailable without a usable IPC object", async () => {
    const { page, close } = await open(`${origins.app}/`);
    try {
      // Each state of the IPC global the bridge may meet at call time; none may make invoke
      // throw synchronously.
      const outcomes = await page.evaluate(
        async ([name, ipc]) => {
          const states = {
            missing: () => delete window[ipc],
            null: () => (window[ipc] = null),
            invokeNotAFunction: () => (window[ipc] = { invoke: "shell_info" }),
            invokeMissing: () => (window[ipc] = {}),
          };
          const result = {};
          for (const [label, setUp] of Object.entries(states)) {
            setUp();
            let promise;
            try {
              promise = window[name].invoke("shell_info", {});
            } catch (error) {
              result[label] = `threw ${error.message}`;
              continue;
            }
            result[label] = await promise.then(
              () => "resolved",
              (error) => `${error instanceof Error ? "Error" : typeof error}: ${error.message}`,
            );
          }
          delete window[ipc];
          return result;
        },
        [BRIDGE, ipcName],
      );
      const unavailable = "Error: shell_bridge_unavailable";
      assert.deepEqual(outcomes, {
        missing: unavailable,
        null: unavailable,
        invokeNotAFunction: unavailable,
        invokeMissing: unavailable,
      });
    } finally {
      await close();
    }
  });

  test("invoke forwards every call to the IPC object present at call time, unchanged", async () => {
    const { page, close } = await open(`${origins.engine}/`);
    try {
      // The IPC object appears only after the bridge was made, as it may in the shell.
      const outcome = await page.evaluate(
        async ([name, ipc]) => {
          const calls = [];
          const args = { url: "https://example.invalid/x", nested: [1, 2] };
          const answer = Promise.resolve("answered");
          window[ipc] = {
            invoke(command, callArgs) {
              calls.push({ command, sameArgs: callArgs === args, self: this === window[ipc] });
              return answer;
            },
          };
          const returned = window[name].invoke("handoff_open", args);
          const other = window[name].invoke("not_a_host_command");
          return {
            calls,
            sameAnswer: returned === answer,
            value: await returned,
            otherValue: await other,
          };
        },
        [BRIDGE, ipcName],
      );
      assert.deepEqual(outcome, {
        calls: [
          { command: "handoff_open", sameArgs: true, self: true },
          { command: "not_a_host_command", sameArgs: false, self: true },
        ],
        sameAnswer: true,
        value: "answered",
        otherValue: "answered",
      });
    } finally {
      await close();
    }
  });
});

describe("elsewhere there is no bridge", { concurrency: true }, () => {
  const cases = [
    { label: "another port of the engine's host", url: () => `${origins.otherPort}/`, own: true },
    { label: "the app's port under another host name", url: () => `${origins.appByAddress}/` },
    { label: "a local page", url: () => `${origins.pages}/starting.html`, own: false },
    { label: "about:blank", url: () => "about:blank", own: false },
  ];
  for (const { label, url, own = true } of cases) {
    test(label, async () => {
      const { page, errors, close } = await open(url());
      try {
        const state = await page.evaluate(
          (name) => ({
            present: name in window,
            atFirstScript: window.bridgeAtFirstScript,
          }),
          BRIDGE,
        );
        // Pages without a script of their own (the local page, about:blank) record nothing.
        assert.deepEqual(state, { present: false, atFirstScript: own ? false : undefined });
        assert.deepEqual(errors, []);
      } finally {
        await close();
      }
    });
  }
});
