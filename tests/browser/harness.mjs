// The browser suite's harness: Debian's Chromium started headless by playwright-core with a fresh
// profile and kept off the network, and the project's servers started on loopback ports.
//
// Environment (set by tests/browser/CMakeLists.txt):
//   KELVO_PAGES                the kelvo-pages program (serves the compiled-in local files)
//   KELVO_BRIDGE_SCRIPT        the bridge-script program (prints the main window's bridge script)
//   KELVO_BROWSER_SCREENSHOTS  the folder the screenshots go to
//   KELVO_CHROMIUM             the browser (default /usr/bin/chromium)
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import http from "node:http";
import net from "node:net";

// Installed by scripts/bootstrap (scripts/bootstrap.d/20-browser-npm) from the lock file here.
const { chromium } = await import("playwright-core").catch((error) => {
  throw new Error(`playwright-core is not installed; run scripts/bootstrap (${error.message})`);
});

// Generous: these bound a wait for an event, they do not measure anything.
const START_DEADLINE_MS = 30_000;

export function requiredEnv(name) {
  const value = process.env[name];
  assert.ok(value, `${name} is not set; run the suite through ctest`);
  return value;
}

// The switches that keep the browser off the network and quiet: no background requests, no
// component or sync service, no QUIC, no first-run work. The machines this runs on have no
// network beyond loopback, and a browser that reaches out there stalls or floods the log.
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Launches the browser headless. playwright-core gives every launch a new, empty profile folder
// of its own (--user-data-dir) and removes it when the browser closes, so no state is carried
// from one run to the next.
export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KELVO_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    args: CHROMIUM_ARGS,
    timeout: START_DEADLINE_MS,
  });
}

// A loopback port that nobody listens on at the moment of asking.
export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Starts `program` with the arguments that `argsFor(port)` gives for a free loopback port, and
// waits until the port accepts connections. Tries a few ports, since another process may take the
// one chosen before the program binds it. Resolves to { port, stop }.
export async function startProgramServer(program, argsFor) {
  let lastError;
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(program, argsFor(port), { stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => (stderr += text));
    let exited = null;
    child.once("exit", (code, signal) => (exited = { code, signal }));
    child.once("error", (error) => (exited = { error }));

    const deadline = Date.now() + START_DEADLINE_MS;
    while (exited === null && Date.now() < deadline) {
      if (await canConnect(port)) {
        const stop = async () => {
          if (exited !== null) return;
          const gone = new Promise((resolve) => child.once("exit", resolve));
          child.kill("SIGTERM");
          await gone;
        };
        return { port, stop };
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (exited === null) child.kill("SIGKILL");
    lastError = new Error(
      `${program} ${argsFor(port).join(" ")} did not start listening on port ${port}: ` +
        `${JSON.stringify(exited)} ${stderr}`,
    );
  }
  throw lastError;
}

// A plain HTTP server of the test's own on a loopback port: `pages` maps a path to an HTML body.
// It stands for the app's and the engine's servers, whose pages are not the local files.
export async function startStaticServer(pages) {
  const server = http.createServer((request, response) => {
    const path = new URL(request.url, "http://placeholder").pathname;
    const body = pages[path];
    response.writeHead(body === undefined ? 404 : 200, {
      "Content-Type": "text/html; charset=utf-8",
    });
    response.end(body ?? "not found");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  return {
    port: server.address().port,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The bridge script exactly as the host installs it for the given allowed origins.
export function bridgeScript(origins) {
  return execFileSync(requiredEnv("KELVO_BRIDGE_SCRIPT"), origins, { encoding: "utf8" });
}

// The name of the shell's IPC global that the bridge script calls.
export function ipcGlobalName() {
  return execFileSync(requiredEnv("KELVO_BRIDGE_SCRIPT"), ["--ipc-global-name"], {
    encoding: "utf8",
  }).trim();
}

export function screenshotDir() {
  const dir = requiredEnv("KELVO_BROWSER_SCREENSHOTS");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// kelvo-pages on a free loopback port. Its origin is to be named http://pages.localhost:PORT: the
// browser resolves every *.localhost name to loopback itself.
export async function startPagesServer(extraArgs = []) {
  return startProgramServer(requiredEnv("KELVO_PAGES"), (port) => [...extraArgs, String(port)]);
}
