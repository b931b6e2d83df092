// The bridge script as the host installs it, run in a fresh context per case whose global object
// is the page's `window` and whose `location` is set by the case.
//
// KELVO_BRIDGE_SCRIPT_TOOL names the bridge-script program, which prints the host's exact text;
// KELVO_SOURCE_DIR names the checkout holding the script template.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import vm from "node:vm";

const tool = process.env.KELVO_BRIDGE_SCRIPT_TOOL;
const sourceDir = process.env.KELVO_SOURCE_DIR;
assert.ok(tool, "KELVO_BRIDGE_SCRIPT_TOOL is not set");
assert.ok(sourceDir, "KELVO_SOURCE_DIR is not set");

const MARKER = "/*KELVO_ALLOWED_ORIGINS*/ []";
const BRIDGE = "__KELVO_SHELL__";
const APP = "https://kelvo.io";
const ENGINE = "http://127.0.0.1:47615";

function scriptFor(origins) {
  return execFileSync(tool, origins, { encoding: "utf8" });
}
const IPC = execFileSync(tool, ["--ipc-global-name"], { encoding: "utf8" }).trim();
const SCRIPT = scriptFor([APP, ENGINE]);

// A new top-level document. `location` is what the page's window.location holds: an object with
// an origin, a getter that throws, or nothing at all.
function newPage(location) {
  const context = vm.createContext({});
  vm.runInContext("globalThis.window = globalThis;", context);
  context.location = location;
  const run = (code) => vm.runInContext(code, context);
  return { context, run, window: run("window") };
}

function pageAt(origin) {
  return newPage({ origin });
}

function throwingLocation() {
  return {
    get origin() {
      throw new Error("cross-origin read");
    },
  };
}

describe("allow-list", () => {
  for (const origin of [APP, ENGINE]) {
    test(`an allowed page gets a frozen, fixed, hidden bridge: ${origin}`, () => {
      const page = pageAt(origin);
      page.run(SCRIPT);

      const descriptor = Object.getOwnPropertyDescriptor(page.window, BRIDGE);
      assert.ok(descriptor, "no bridge defined");
      assert.equal(descriptor.writable, false);
      assert.equal(descriptor.configurable, false);
      assert.equal(descriptor.enumerable, false);
      const bridge = descriptor.value;
      assert.ok(Object.isFrozen(bridge));
      assert.deepEqual(Object.keys(bridge), ["invoke"]);
      assert.equal(typeof bridge.invoke, "function");
      assert.ok(!page.run("Object.keys(window)").includes(BRIDGE));

      // Replacing, redefining or deleting the bridge or its invoke fails in strict page code
      // and leaves everything as it was.
      const attempts = [
        `window.${BRIDGE} = {};`,
        `Object.defineProperty(window, "${BRIDGE}", { value: {} });`,
        `delete window.${BRIDGE};`,
        `window.${BRIDGE}.invoke = function () {};`,
        `delete window.${BRIDGE}.invoke;`,
        `window.${BRIDGE}.extra = 1;`,
      ];
      for (const code of attempts) {
        try {
          page.run(`"use strict"; ${code}`);
        } catch (e) {
          // A TypeError is the expected answer of strict code; staying put is what counts.
        }
        assert.equal(page.window[BRIDGE], bridge, code);
        assert.equal(bridge.invoke, descriptor.value.invoke, code);
        assert.deepEqual(Object.keys(bridge), ["invoke"], code);
      }
      const PageTypeError = page.run("TypeError");
      assert.throws(() => page.run(`"use strict"; window.${BRIDGE} = {};`), PageTypeError);
      assert.throws(() => page.run(`"use strict"; window.${BRIDGE}.invoke = null;`), PageTypeError);
    });
  }

  const refused = [
    ["the engine's host on another port", pageAt("http://127.0.0.1:47616")],
    ["a local page", pageAt("http://kelvo.localhost")],
    ["an opaque origin", pageAt("null")],
    ["a foreign page", pageAt("https://example.com")],
    ["the app origin in other letter case", pageAt("HTTPS://KELVO.IO")],
    ["the app origin with a trailing slash", pageAt(APP + "/")],
    ["an empty origin", pageAt("")],
    ["an origin that throws when read", newPage(throwingLocation())],
    ["no location at all", newPage(undefined)],
  ];
  for (const [name, page] of refused) {
    test(`no bridge for ${name}`, () => {
      page.run(SCRIPT);
      assert.equal(page.run(`"${BRIDGE}" in window`), false);
    });
  }

  test("a script with an empty allow-list gives no page the bridge", () => {
    const page = pageAt(APP);
    page.run(scriptFor([]));
    assert.equal(page.run(`"${BRIDGE}" in window`), false);
  });

  test("a script for the app origin alone refuses the engine origin", () => {
    const script = scriptFor([APP]);
    const app = pageAt(APP);
    app.run(script);
    assert.ok(Object.hasOwn(app.window, BRIDGE));
    const engine = pageAt(ENGINE);
    engine.run(script);
    assert.equal(engine.run(`"${BRIDGE}" in window`), false);
  });
});

describe("an existing property", () => {
  test("a second run in the same document changes nothing", () => {
    const page = pageAt(APP);
    page.run(SCRIPT);
    const first = page.window[BRIDGE];
    page.run(SCRIPT);
    assert.equal(page.window[BRIDGE], first);
  });

  test("an inherited property of that name keeps the bridge away", () => {
    // The context's global object reports inherited names as its own, so this page's window is
    // an ordinary object whose prototype carries the name.
    const page = pageAt(APP);
    page.run(`window = Object.create({ ${BRIDGE}: "inherited" }); window.location = location;`);
    page.run(SCRIPT);
    const window = page.run("window");
    assert.equal(Object.getOwnPropertyDescriptor(window, BRIDGE), undefined);
    assert.equal(window[BRIDGE], "inherited");
  });
});

describe("invoke", () => {
  function bridgedPage() {
    const page = pageAt(APP);
    page.run(SCRIPT);
    return page;
  }

  test("forwards the exact call to the IPC object present at call time", () => {
    const page = bridgedPage();
    // The IPC object appears only after the bridge was made.
    const calls = [];
    const answer = { answer: 1 };
    const ipc = {
      invoke(command, args) {
        calls.push({ self: this, command, args });
        return answer;
      },
    };
    page.window[IPC] = ipc;
    const args = { path: "/scans?id=3" };
    const bridge = page.window[BRIDGE];
    assert.equal(bridge.invoke("handoff_open", args), answer);
    // Any command name goes through; the shell decides.
    assert.equal(bridge.invoke("some_other_command"), answer);
    assert.equal(calls.length, 2);
    assert.equal(calls[0].self, ipc);
    assert.equal(calls[0].command, "handoff_open");
    assert.equal(calls[0].args, args);
    assert.equal(calls[1].command, "some_other_command");
    assert.equal(calls[1].args, undefined);

    // A replaced IPC object is used from then on.
    const later = [];
    page.window[IPC] = { invoke: (command) => later.push(command) };
    bridge.invoke("shell_info", {});
    assert.deepEqual(later, ["shell_info"]);
    assert.equal(calls.length, 2);
  });

  test("passes the IPC object's promise through unchanged, rejections included", async () => {
    const page = bridgedPage();
    const refused = page.run("Promise.reject('refused')");
    page.window[IPC] = { invoke: () => refused };
    const result = page.window[BRIDGE].invoke("shell_info", {});
    assert.equal(result, refused);
    await assert.rejects(result, (e) => e === "refused");
  });

  const unusable = [
    ["absent", undefined],
    ["null", null],
    ["false", false],
    ["zero", 0],
    ["an empty text", ""],
    ["a number", 1],
    ["an object without invoke", {}],
    ["an object whose invoke is text", { invoke: "invoke" }],
    ["an object whose invoke is an object", { invoke: {} }],
  ];
  for (const [name, value] of unusable) {
    test(`rejects with shell_bridge_unavailable when the IPC object is ${name}`, async () => {
      const page = bridgedPage();
      if (value !== undefined) {
        page.window[IPC] = value;
      }
      let result;
      assert.doesNotThrow(() => {
        result = page.window[BRIDGE].invoke("shell_info", {});
      });
      assert.ok(result instanceof page.run("Promise"), "not a promise of the page");
      await assert.rejects(result, (e) => {
        assert.ok(e instanceof page.run("Error"), "not an Error of the page");
        assert.equal(e.message, "shell_bridge_unavailable");
        return true;
      });
    });
  }

  test("an IPC object that goes away makes later calls reject", async () => {
    const page = bridgedPage();
    page.window[IPC] = { invoke: () => "sent" };
    assert.equal(page.window[BRIDGE].invoke("shell_info"), "sent");
    delete page.window[IPC];
    await assert.rejects(page.window[BRIDGE].invoke("shell_info"), {
      message: "shell_bridge_unavailable",
    });
  });
});

describe("script text", () => {
  const template = readFileSync(join(sourceDir, "src/policy/bridge_script.js"), "utf8");

  test("the template holds the allow-list marker exactly once", () => {
    assert.equal(template.split(MARKER).length, 2);
  });

  const lists = [
    [],
    [APP],
    [APP, ENGINE],
    ['https://a"b', "back\\slash", "tab\there", "line\nfeed", "\u0001\u001f"],
    ["https://\u00e9t\u00e9.example", "\u0643\u0644\u0641\u0648", "\u2028\u2029", "\u{1F600}"],
  ];
  for (const origins of lists) {
    test(`only the marker changes, into compact JSON: ${JSON.stringify(origins)}`, () => {
      const expected = template.replace(MARKER, () => JSON.stringify(origins));
      assert.equal(scriptFor(origins), expected);
    });
  }

  test("escaped origins still match their page's exact origin", () => {
    const origin = 'https://a"b\\c\u2028';
    const script = scriptFor(["https://other", origin]);
    const page = pageAt(origin);
    page.run(script);
    assert.ok(Object.hasOwn(page.window, BRIDGE));
  });
});
