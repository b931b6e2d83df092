// The local pages as the engine shows them: served by kelvo-pages (the shell's local-page server
// over the compiled-in table) at http://pages.localhost:PORT, under the content-security policy
// that the server completes for every response.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  launchBrowser,
  requiredEnv,
  screenshotDir,
  startPagesServer,
  startServers,
  startStaticServer,
} from "./harness.mjs";

// The main window's inner size.
const VIEWPORT = { width: 1280, height: 820 };

// `overflow`: how much taller than the viewport the document is. The shell variant sizes boxes by
// their border box and fits; the host variant's body is 100vh of content plus 2rem of padding
// above and below, so it scrolls by 4rem.
const SHELL = { headingId: "shell-title", overflow: 0 };
const HOST = { headingId: "host-title", overflow: 64 };
const STATUS_PAGES = [
  { name: "starting.html", ...SHELL, heading: "جارٍ فتح كلفو" },
  { name: "scanner-starting.html", ...HOST, heading: "جارٍ تشغيل محرّك الفحص" },
  { name: "engine-failed.html", ...HOST, heading: "تعذّر تشغيل محرّك الفحص" },
  { name: "engine-unavailable.html", ...HOST, heading: "تعذّر تشغيل محرّك الفحص" },
  { name: "engine-lost.html", ...HOST, heading: "انقطع الاتصال بمحرّك الفحص" },
  { name: "offline.html", ...SHELL, heading: "لا اتصال — سيعود التطبيق عندما تعود الشبكة" },
];
// The setup page is taller than the window by its content; its overflow is not checked.
const SETUP_PAGE = { name: "index.html", headingId: null, heading: "إعداد فاحص المستندات" };

// What the status pages' own style block gives the ground, the text and the seal.
const STATUS_LOOK = {
  light: {
    colorScheme: "light dark",
    ground: "rgb(245, 244, 239)",
    text: "rgb(25, 24, 20)",
    seal: "rgb(61, 52, 168)",
  },
  dark: {
    colorScheme: "dark",
    ground: "rgb(27, 36, 64)",
    text: "rgb(238, 241, 247)",
    seal: "rgb(246, 247, 244)",
  },
};
// The setup page's fallback colours; it keeps them under a dark preference. It has no seal.
const SETUP_LOOK = { colorScheme: "light", ground: "rgb(251, 250, 248)", text: "rgb(26, 26, 26)" };

let browser;
let server;
let origin;

before(async () => {
  server = await startPagesServer();
  origin = `http://pages.localhost:${server.port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
});

// Opens `path` under `base` in a fresh context with the given colour-scheme preference.
// Everything the policy refuses is recorded: the page's securitypolicyviolation events (the
// listener is installed by the driver, outside the page's policy), console errors and failed or
// refused requests.
async function openPage(base, path, colorScheme = "light") {
  const context = await browser.newContext({ viewport: VIEWPORT, colorScheme });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
    });
  });
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`failed: ${request.url()}`));
  const responses = [];
  page.on("response", (response) => responses.push(response));
  const response = await page.goto(`${base}/${path}`);
  const violations = await page.evaluate(() => window.__violations);
  return { page, response, responses, problems, violations, close: () => context.close() };
}

// The response policy's one nonce, which must stand in "style-src".
function styleNonce(policy) {
  const directive = policy
    .split(";")
    .map((part) => part.trim().split(" "))
    .find(([name]) => name === "style-src");
  assert.ok(directive, `no style-src in ${policy}`);
  const nonces = directive.filter((source) => source.startsWith("'nonce-"));
  assert.equal(nonces.length, 1, policy);
  assert.equal((policy.match(/'nonce-/g) || []).length, 1, policy);
  return nonces[0].slice("'nonce-".length, -1);
}

// Computed look of the page: root, body, heading and seal.
function readLook(page, headingId) {
  return page.evaluate((id) => {
    const root = getComputedStyle(document.documentElement);
    const body = getComputedStyle(document.body);
    const heading = id ? document.getElementById(id) : document.querySelector("h1");
    const box = heading.getBoundingClientRect();
    const seal = document.querySelector("svg.brand-seal");
    return {
      lang: document.documentElement.lang,
      dir: document.documentElement.dir,
      direction: root.direction,
      colorScheme: root.colorScheme,
      ground: body.backgroundColor,
      text: body.color,
      seal: seal ? getComputedStyle(seal).color : null,
      title: document.title,
      heading: heading.textContent,
      headingShown:
        box.width > 0 &&
        box.height > 0 &&
        box.top >= 0 &&
        box.bottom <= innerHeight &&
        getComputedStyle(heading).visibility === "visible",
      overflow: document.documentElement.scrollHeight - innerHeight,
      scripts: document.scripts.length,
      styleNonces: [...document.querySelectorAll("style")].map((style) => style.nonce),
    };
  }, headingId);
}

describe("every local HTML page loads under its policy", { concurrency: true }, () => {
  for (const colorScheme of ["light", "dark"]) {
    for (const { name, headingId, heading, overflow } of [...STATUS_PAGES, SETUP_PAGE]) {
      test(`${name}, ${colorScheme} preference`, async () => {
        const opened = await openPage(origin, name, colorScheme);
        const { page, response, responses, problems, violations, close } = opened;
        try {
          assert.equal(response.status(), 200);
          const nonce = styleNonce(response.headers()["content-security-policy"] ?? "");
          assert.deepEqual(violations, []);
          assert.deepEqual(problems, []);
          const sheet = responses.find((r) => new URL(r.url()).pathname === "/tokens.css");
          assert.ok(sheet, "tokens.css was not requested");
          assert.equal(sheet.status(), 200);

          const look = await readLook(page, headingId);
          const expected = name === "index.html" ? SETUP_LOOK : STATUS_LOOK[colorScheme];
          if (overflow === undefined) delete look.overflow;
          assert.deepEqual(look, {
            lang: "ar",
            dir: "rtl",
            direction: "rtl",
            colorScheme: expected.colorScheme,
            ground: expected.ground,
            text: expected.text,
            seal: expected.seal ?? null,
            title: heading,
            heading,
            headingShown: true,
            ...(overflow === undefined ? {} : { overflow }),
            scripts: 0,
            // The one style block carries the response's nonce, so its rules apply.
            styleNonces: [nonce],
          });
        } finally {
          await close();
        }
      });
    }
  }

  test("each response carries a nonce of its own", async () => {
    const nonces = [];
    for (let i = 0; i < 2; i++) {
      const { response, close } = await openPage(origin, "starting.html");
      nonces.push(styleNonce(response.headers()["content-security-policy"]));
      await close();
    }
    assert.notEqual(nonces[0], nonces[1]);
  });
});

test("a printed status page takes the light values under a dark preference", async () => {
  const { page, close } = await openPage(origin, "engine-lost.html", "dark");
  try {
    await page.emulateMedia({ media: "print" });
    const look = await readLook(page, "host-title");
    const { colorScheme, ground, text, seal } = STATUS_LOOK.light;
    assert.deepEqual(
      { colorScheme: look.colorScheme, ground: look.ground, text: look.text, seal: look.seal },
      { colorScheme, ground, text, seal },
    );
  } finally {
    await close();
  }
});

test("the retry link of offline.html leads to starting.html on the local origin", async () => {
  const { page, close } = await openPage(origin, "offline.html");
  try {
    await Promise.all([page.waitForURL(`${origin}/starting.html`), page.click("#shell-retry")]);
    assert.equal(await page.textContent("#shell-title"), STATUS_PAGES[0].heading);
  } finally {
    await close();
  }
});

describe("tokens.css", { concurrency: true }, () => {
  // A sample of the sheet's colour tokens, one or more of each group, with their two values.
  // index.html declares none of them itself, so what it shows is the sheet's.
  const TOKENS = {
    "--paper": ["#f5f4ef", "#1b2440"],
    "--ink": ["#191814", "#eef1f7"],
    "--accent": ["#0e3d46", "#31adc0"],
    "--state-done": ["#327358", "#c3f3b3"],
    "--film-stamp-wash": ["rgba(246, 247, 244, 0.94)", "rgba(27, 36, 64, 0.94)"],
    "--danger": ["#a8271c", "#fc879c"],
    "--shadow-hairline": ["0 1px 0 0 #dedbd1", "0 1px 0 0 #3A466E"],
  };
  const palette = (index) =>
    Object.fromEntries(Object.entries(TOKENS).map(([name, values]) => [name, values[index]]));

  const cases = [
    { root: {}, scheme: "light", palette: "light" },
    { root: {}, scheme: "dark", palette: "light" },
    { root: { "data-theme": "dark" }, scheme: "light", palette: "dark" },
    { root: { "data-theme-choice": "system" }, scheme: "dark", palette: "dark" },
    { root: { "data-theme-choice": "", "data-theme": "light" }, scheme: "dark", palette: "light" },
  ];
  for (const { root, scheme, palette: want } of cases) {
    test(`root ${JSON.stringify(root)}, ${scheme} preference: ${want} palette`, async () => {
      const { page, problems, close } = await openPage(origin, "index.html", scheme);
      try {
        assert.deepEqual(problems, []);
        const seen = await page.evaluate(
          ([attributes, names]) => {
            const html = document.documentElement;
            for (const [name, value] of Object.entries(attributes)) html.setAttribute(name, value);
            const style = getComputedStyle(html);
            return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
          },
          [root, Object.keys(TOKENS)],
        );
        assert.deepEqual(seen, palette(want === "light" ? 0 : 1));
      } finally {
        await close();
      }
    });
  }
});

test("screenshots of the six status pages", async () => {
  const dir = screenshotDir();
  await Promise.all(
    ["light", "dark"].map(async (colorScheme) => {
      const context = await browser.newContext({ viewport: VIEWPORT, colorScheme });
      const page = await context.newPage();
      for (const { name } of STATUS_PAGES) {
        await page.goto(`${origin}/${name}`);
        const file = join(dir, `${name.replace(/\.html$/, "")}-${colorScheme}.png`);
        await page.screenshot({ path: file, fullPage: true });
      }
      await context.close();
    }),
  );
});

describe("markup injected into a page's text", { concurrency: true }, () => {
  // Everything a page could be made to run or restyle, added to offline.html's text before the
  // server sees it. Each script records itself in window.ran when it runs. The unmarked style
  // block and the style attribute would paint red.
  const record = (what) => `window.ran = (window.ran || []).concat(${JSON.stringify(what)})`;
  const sourceDir = requiredEnv("KELVO_SOURCE_DIR");
  const source = readFileSync(join(sourceDir, "dist", "offline.html"), "utf8");
  // The page's own placeholder: the server gives each occurrence a fresh style nonce, so a script
  // that carries it gets a nonce too, one that the policy lists for styles only.
  const placeholder = /<style nonce="([^"]+)">/.exec(source)[1];
  const injected = [
    `<script>${record("inline script")}</script>`,
    `<script nonce="${placeholder}">${record("script with a style nonce")}</script>`,
    `<img src="data:," alt="" onerror='${record("event handler")}'>`,
    `<a id="injected-link" href='javascript:${record("script URL")}'>link</a>`,
    "<style>body{background:rgb(255, 0, 0)}</style>",
    '<p id="injected-styled" style="color:rgb(255, 0, 0)">styled</p>',
  ].join("\n");
  const page = source.replace("</h1>", `</h1>\n${injected}`);
  assert.notEqual(page, source);

  let folder;
  let injectedServer;
  let plainServer;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), "kelvo-injected-"));
    writeFileSync(join(folder, "injected.html"), page);
    [injectedServer, plainServer] = await startServers([
      startPagesServer(["--test-pages", folder]),
      startStaticServer({ "/injected.html": page }),
    ]);
  });
  after(async () => {
    await Promise.all([injectedServer?.stop(), plainServer?.stop()]);
    rmSync(folder, { recursive: true, force: true });
  });

  // Loads the page, follows the injected link, and waits until `settled` holds: the browser has
  // dispatched the image's error event and the link's script URL as tasks of their own.
  async function loadAndPoke(base, settled) {
    const { page: tab, close } = await openPage(base, "injected.html");
    try {
      await tab.click("#injected-link");
      await tab.waitForFunction(settled);
      return await tab.evaluate(() => ({
        ran: (window.ran || []).slice().sort(),
        ground: getComputedStyle(document.body).backgroundColor,
        styled: getComputedStyle(document.getElementById("injected-styled")).color,
        violations: window.__violations.slice().sort(),
      }));
    } finally {
      await close();
    }
  }

  test("all of it works in the same text served without the policy", async () => {
    const seen = await loadAndPoke(
      `http://127.0.0.1:${plainServer.port}`,
      () => window.ran?.length === 4,
    );
    assert.deepEqual(seen, {
      ran: ["event handler", "inline script", "script URL", "script with a style nonce"],
      ground: "rgb(255, 0, 0)",
      styled: "rgb(255, 0, 0)",
      violations: [],
    });
  });

  test("none of it runs or applies under the local-page server's policy", async () => {
    const seen = await loadAndPoke(
      `http://pages.localhost:${injectedServer.port}`,
      () => window.__violations.length === 6,
    );
    assert.deepEqual(seen, {
      ran: [],
      ground: STATUS_LOOK.light.ground,
      styled: STATUS_LOOK.light.text,
      // Both scripts and the script URL, the handler, the style block and the style attribute.
      violations: [
        "script-src-attr inline",
        "script-src-elem inline",
        "script-src-elem inline",
        "script-src-elem inline",
        "style-src-attr inline",
        "style-src-elem inline",
      ],
    });
  });
});
