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
import { once } from "node:events";
import http from "node:http";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";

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

// Starts kelvo-pages on a port of the system's choosing, with the extra arguments given, and
// resolves to { port, stop } once it has announced its address on its first output line.
export async function startPagesServer(extraArgs = []) {
  const program = requiredEnv("KELVO_PAGES");
  const child = spawn(program, ["0", ...extraArgs], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8").on("data", (text) => (stderr += text));
  const exited = once(child, "exit");
  const first = await Promise.race([
    once(createInterface({ input: child.stdout }), "line").then(([line]) => line),
    exited.then(() => "(ended)"),
    sleep(START_DEADLINE_MS, "(no answer)", { ref: false }),
  ]);
  const match = /^kelvo-pages: serving http:\/\/127\.0\.0\.1:(\d+)\/$/.exec(first);
  if (!match) {
    child.kill("SIGKILL");
    throw new Error(`${program} did not start serving: ${first} ${stderr}`);
  }
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
  };
  return { port: Number(match[1]), stop };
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

// Starts servers together and resolves to them in order. When one fails to start, the others are
// stopped again before the failure is passed on, so that nothing keeps the test process alive.
export async function startServers(starts) {
  const settled = await Promise.allSettled(starts);
  const failed = settled.find((outcome) => outcome.status === "rejected");
  if (failed) {
    await Promise.all(settled.map((outcome) => outcome.value?.stop()));
    throw failed.reason;
  }
  return settled.map((outcome) => outcome.value);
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

