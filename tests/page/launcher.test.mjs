// Browser tests of the launcher page: the real page in Debian's Chromium, served
// under the shell's content-security policy, with a scripted stand-in for the
// shell's global object so each test decides what every command answers.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve, extname, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { isDeepStrictEqual } from "node:util";

const here = fileURLToPath(new URL(".", import.meta.url));
const { chromium } = createRequire(join(here, "package.json"))("playwright-core");
const ui = resolve(here, "../../ui");

const MiB = 1048576;
const CHROMIUM = process.env.KIV_CHROMIUM || "/usr/bin/chromium";
const script = readFileSync(join(ui, "launcher.js"));
const scriptHash = "'sha256-" + createHash("sha256").update(script).digest("base64") + "'";
const CSP =
  "default-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; script-src 'self' " + scriptHash;

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".txt": "text/plain; charset=utf-8",
};

let server;
let origin;
let profile;
let context;

// Serves ui/ the way the shell does: "/" is the page, and HTML carries the policy.
function serve(req, res) {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/^\/+/, "") || "index.html";
  const file = resolve(ui, path);
  let body;
  try {
    if (!file.startsWith(ui + sep)) throw new Error("outside ui");
    body = readFileSync(file);
  } catch {
    res.writeHead(404).end();
    return;
  }
  const headers = { "content-type": TYPES[extname(file)] || "application/octet-stream" };
  if (extname(file) === ".html") headers["content-security-policy"] = CSP;
  res.writeHead(200, headers).end(body);
}

before(async () => {
  server = createServer(serve);
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), "kiv-page-profile-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    locale: "en-US",
    viewport: { width: 960, height: 560 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
      "--disable-quic",
    ],
  });
});

after(async () => {
  await context?.close();
  await new Promise((ok) => server?.close(ok) ?? ok());
  if (profile) rmSync(profile, { recursive: true, force: true });
});

// Stands in for the shell's global object. Every invoke stays pending until the
// test settles it, so each intermediate screen can be looked at.
function installShell() {
  const log = [];
  const pending = [];
  const listeners = [];
  window.__stub = {
    log,
    pending: (name) => pending.some((call) => call.name === name),
    settle(name, ok, value) {
      const at = pending.findIndex((call) => call.name === name);
      if (at < 0) throw new Error(`no pending ${name}`);
      const [call] = pending.splice(at, 1);
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    emit(payload) {
      for (const l of listeners) if (l.name === "progress") l.handler({ event: "progress", id: 1, payload });
    },
  };
  window.__KIV__ = {
    core: {
      invoke(name, args) {
        log.push(args === undefined ? { invoke: name } : { invoke: name, args });
        return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
      },
    },
    event: {
      async listen(name, handler) {
        log.push({ listen: name });
        listeners.push({ name, handler });
        return () => {};
      },
    },
  };
}

async function open(t) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  t.after(async () => {
    await page.close();
    assert.deepEqual(errors, [], "the page threw");
  });
  await page.addInitScript(installShell);
  await page.goto(origin + "/");
  return page;
}

async function reply(page, name, value = null) {
  await page.waitForFunction((n) => window.__stub.pending(n), name, { timeout: 5000 });
  await page.evaluate(([n, v]) => window.__stub.settle(n, true, v), [name, value]);
}

async function refuse(page, name, text) {
  await page.waitForFunction((n) => window.__stub.pending(n), name, { timeout: 5000 });
  await page.evaluate(([n, v]) => window.__stub.settle(n, false, v), [name, text]);
}

const emit = (page, payload) => page.evaluate((p) => window.__stub.emit(p), payload);
const calls = (page) => page.evaluate(() => window.__stub.log);

// What a person sees: only the parts named in `expected` are compared.
function look(page) {
  return page.evaluate(() => {
    const shown = (id) => getComputedStyle(document.getElementById(id)).display !== "none";
    const go = document.getElementById("go");
    return {
      button: go.textContent,
      enabled: !go.disabled,
      bar: shown("bar"),
      fill: document.querySelector("#bar > div").style.width,
      status: document.getElementById("status").textContent,
      version: document.getElementById("version").textContent,
      repair: shown("repair"),
    };
  });
}

async function expectScreen(page, expected) {
  const pick = (s) => Object.fromEntries(Object.keys(expected).map((k) => [k, s[k]]));
  const deadline = Date.now() + 5000;
  let seen;
  do {
    seen = pick(await look(page));
    if (isDeepStrictEqual(seen, expected)) return;
    await new Promise((ok) => setTimeout(ok, 20));
  } while (Date.now() < deadline);
  assert.deepEqual(seen, expected);
}

async function toReady(page, installed = "1.4.0") {
  await reply(page, "self_update");
  await reply(page, "check", { installed, online: true, needs_update: false });
  await expectScreen(page, { button: "Play", enabled: true });
}

const PLAY = { button: "Play", enabled: true, bar: false, repair: true };

// Each case has a page of its own, so the cases run side by side.
test("every state of the screen", { concurrency: 4 }, async (t) => {
  const cases = [
    {
      name: "Checking on load",
      steps: async () => {},
      screen: { button: "Checking for updates", enabled: false, bar: false, repair: false, status: "", version: "" },
    },
    {
      name: "Updating launcher",
      steps: async (page) => {
        await page.waitForFunction(() => window.__stub.pending("self_update"));
        await emit(page, { phase: "launcher", done: 0, total: 0 });
      },
      screen: { button: "Updating the launcher", enabled: false, bar: false, repair: false },
    },
    {
      name: "Working",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: null, online: true, needs_update: true });
        await page.waitForFunction(() => window.__stub.pending("update"));
        await emit(page, { phase: "downloading", done: 1.5 * MiB, total: 10 * MiB });
      },
      screen: { button: "Downloading 1.5 MB of 10 MB", enabled: false, bar: true, fill: "15%", repair: false },
    },
    {
      name: "Ready after an install",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: null, online: true, needs_update: true });
        await emit(page, { phase: "verifying", done: 5, total: 10 });
        await reply(page, "update", "2.0.1");
      },
      screen: { ...PLAY, status: "", version: "Version 2.0.1" },
    },
    {
      name: "Ready when current",
      steps: (page) => toReady(page, "1.4.0"),
      screen: { ...PLAY, status: "", version: "Version 1.4.0" },
    },
    {
      name: "Offline with nothing installed",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: null, online: false, needs_update: false });
      },
      screen: {
        button: "Try again",
        enabled: true,
        bar: false,
        repair: false,
        version: "",
        status: "Can't reach the update server. Check the internet connection.",
      },
    },
    {
      name: "Ready while offline",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: "0.9.3", online: false, needs_update: false });
      },
      screen: {
        ...PLAY,
        version: "Version 0.9.3",
        status: "Can't reach the update server, so you'll play the version you have.",
      },
    },
    {
      name: "Ready with a refused release",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", {
          installed: "0.9.3",
          online: false,
          needs_update: false,
          refused: "latest.json expired at 2026-12-13T07:28:23Z",
        });
      },
      screen: {
        ...PLAY,
        version: "Version 0.9.3",
        status:
          "The update server offers a release that failed its checks (latest.json expired at 2026-12-13T07:28:23Z), " +
          "so you'll play the version you have.",
      },
    },
    {
      name: "Refused release with nothing installed",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", {
          installed: null,
          online: false,
          needs_update: false,
          refused: "the signature was made with another key",
        });
      },
      screen: {
        button: "Try again",
        enabled: true,
        bar: false,
        repair: false,
        version: "",
        status: "The update server offers a release that failed its checks (the signature was made with another key).",
      },
    },
    {
      name: "Starting",
      steps: async (page) => {
        await toReady(page);
        await page.click("#go");
      },
      screen: { button: "Starting", enabled: false, bar: false, repair: true },
    },
    {
      name: "Repairing",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: "0.9.3", online: false, needs_update: false });
        await page.click("#repair");
      },
      screen: { button: "Checking files", enabled: false, bar: false, repair: false, status: "" },
    },
    {
      name: "Failed",
      steps: async (page) => {
        await reply(page, "self_update");
        await reply(page, "check", { installed: "1.0.0", online: true, needs_update: true });
        await emit(page, { phase: "downloading", done: MiB, total: 4 * MiB });
        await refuse(page, "update", "replacing game.bin (is the game still open?): Permission denied");
      },
      screen: {
        button: "Try again",
        enabled: true,
        bar: false,
        repair: false,
        status: "Something went wrong: replacing game.bin (is the game still open?): Permission denied",
      },
    },
  ];
  await Promise.all(
    cases.map((c) =>
      t.test(c.name, async (t) => {
        const page = await open(t);
        await c.steps(page);
        await expectScreen(page, c.screen);
      }),
    ),
  );
});

test("the flow calls the commands in order, with the listener in place first", async (t) => {
  const page = await open(t);
  await reply(page, "self_update");
  await reply(page, "check", { installed: "1.0.0", online: true, needs_update: true });
  await reply(page, "update", "1.1.0");
  await expectScreen(page, { ...PLAY, version: "Version 1.1.0" });
  assert.deepEqual(await calls(page), [
    { listen: "progress" },
    { invoke: "self_update" },
    { invoke: "check" },
    { invoke: "update", args: { repair: false } },
  ]);
});

test("a current game is not updated", async (t) => {
  const page = await open(t);
  await toReady(page, "3.0.0");
  assert.ok(!(await calls(page)).some((c) => c.invoke === "update"));
});

test("progress", { concurrency: 4 }, async (t) => {
  const cases = [
    { name: "checking", step: { phase: "checking", done: 50, total: 200 }, button: "Checking files", fill: "25%" },
    { name: "verifying", step: { phase: "verifying", done: 3, total: 4 }, button: "Almost ready", fill: "75%" },
    { name: "any other phase", step: { phase: "settling", done: 1, total: 8 }, button: "Almost ready", fill: "12.5%" },
    {
      name: "total 0",
      step: { phase: "downloading", done: 0, total: 0 },
      button: "Downloading 0.0 MB of 0.0 MB",
      fill: "0%",
    },
    // Reports arrive out of order and may overshoot; the bar clips, the script does not clamp.
    { name: "beyond the total", step: { phase: "verifying", done: 30, total: 20 }, button: "Almost ready", fill: "150%" },
  ];
  await Promise.all(
    cases.map((c) =>
      t.test(c.name, async (t) => {
        const page = await open(t);
        await reply(page, "self_update");
        await reply(page, "check", { installed: "1.0.0", online: true, needs_update: true });
        await page.waitForFunction(() => window.__stub.pending("update"));
        await emit(page, c.step);
        await expectScreen(page, { button: c.button, enabled: false, bar: true, fill: c.fill, repair: false });
      }),
    ),
  );
});

test("sizes in MB", async (t) => {
  const cases = [
    { bytes: 0, text: "0.0 MB" },
    { bytes: 1.5 * MiB, text: "1.5 MB" },
    { bytes: 0.04 * MiB, text: "0.0 MB" },
    { bytes: 9.94 * MiB, text: "9.9 MB" },
    { bytes: 10 * MiB, text: "10 MB" },
    { bytes: 10.6 * MiB, text: "11 MB" },
    { bytes: 1250 * MiB, text: "1,250 MB" },
    { bytes: 1234567 * MiB, text: "1,234,567 MB" },
  ];
  const page = await open(t);
  await reply(page, "self_update");
  await reply(page, "check", { installed: null, online: true, needs_update: true });
  await page.waitForFunction(() => window.__stub.pending("update"));
  for (const c of cases) {
    await t.test(c.text + " from " + c.bytes, async () => {
      await emit(page, { phase: "downloading", done: c.bytes, total: 1250 * MiB });
      await expectScreen(page, { button: `Downloading ${c.text} of 1,250 MB` });
    });
  }
});

test("a launcher update never shows the bar, even after other progress", async (t) => {
  const page = await open(t);
  await page.waitForFunction(() => window.__stub.pending("self_update"));
  await emit(page, { phase: "launcher", done: 0, total: 0 });
  await expectScreen(page, { button: "Updating the launcher", enabled: false, bar: false, fill: "" });
  // A later launcher report leaves a bar that is already shown as it was.
  await reply(page, "self_update");
  await reply(page, "check", { installed: null, online: true, needs_update: true });
  await emit(page, { phase: "downloading", done: MiB, total: 2 * MiB });
  await emit(page, { phase: "launcher", done: 0, total: 0 });
  await expectScreen(page, { button: "Updating the launcher", enabled: false, bar: true, fill: "50%" });
});

test("offline with nothing installed: Try again runs the whole start again", async (t) => {
  const page = await open(t);
  await reply(page, "self_update");
  await reply(page, "check", { installed: null, online: false, needs_update: false });
  await expectScreen(page, { button: "Try again", enabled: true });
  await page.click("#go");
  await expectScreen(page, { button: "Checking for updates", enabled: false, status: "" });
  await reply(page, "self_update");
  await reply(page, "check", { installed: null, online: true, needs_update: true });
  await reply(page, "update", "1.0.0");
  await expectScreen(page, { ...PLAY, status: "", version: "Version 1.0.0" });
  const log = await calls(page);
  assert.equal(log.filter((c) => c.invoke === "self_update").length, 2);
  assert.equal(log.filter((c) => c.listen).length, 1, "the progress listener is registered once");
});

test("a failed start", async (t) => {
  for (const failing of ["self_update", "check"]) {
    await t.test(`fails in ${failing} and Try again repeats it from self_update`, async (t) => {
      const page = await open(t);
      if (failing === "check") await reply(page, "self_update");
      await refuse(page, failing, "fetching https://cdn.example/mac/latest.json");
      await expectScreen(page, {
        button: "Try again",
        enabled: true,
        bar: false,
        repair: false,
        status: "Something went wrong: fetching https://cdn.example/mac/latest.json",
      });
      await page.click("#go");
      await expectScreen(page, { button: "Checking for updates", enabled: false, status: "" });
      await toReady(page, "1.0.0");
      const log = await calls(page);
      assert.equal(log.filter((c) => c.invoke === "self_update").length, 2);
    });
  }
});

test("a long error text wraps inside the status column", async (t) => {
  // One unbroken word wider than the column: a URL with a long path.
  const url = "https://content.kivwardens.example/" + "chunks/ab/" + "ab0123456789".repeat(12);
  const page = await open(t);
  await reply(page, "self_update");
  await refuse(page, "check", `downloading ${url}`);
  await expectScreen(page, { button: "Try again", status: `Something went wrong: downloading ${url}` });
  const box = await page.evaluate(() => {
    const status = document.getElementById("status");
    const r = status.getBoundingClientRect();
    return { left: r.left, right: r.right, width: r.width, scroll: status.scrollWidth, lineHeight: parseFloat(getComputedStyle(status).lineHeight) || 20, height: r.height, viewport: window.innerWidth };
  });
  assert.ok(box.width <= 600, `the column is ${box.width} px wide`);
  assert.ok(box.scroll <= Math.ceil(box.width), `the text is ${box.scroll} px wide in a ${box.width} px column`);
  assert.ok(box.left >= 0 && box.right <= box.viewport, `the status line spans ${box.left}..${box.right}`);
  assert.ok(box.height > 20, "the long text did not wrap onto more lines");
});

test("repair", async (t) => {
  await t.test("success leaves All files checked under Play", async (t) => {
    const page = await open(t);
    await reply(page, "self_update");
    await reply(page, "check", { installed: "1.0.0", online: false, needs_update: false });
    await expectScreen(page, { status: "Can't reach the update server, so you'll play the version you have." });
    await page.click("#repair");
    assert.ok(page.url().endsWith("/"), "the link does not navigate");
    await emit(page, { phase: "checking", done: 10, total: 40 });
    await expectScreen(page, { button: "Checking files", bar: true, fill: "25%", repair: false, status: "" });
    await reply(page, "update", "1.0.1");
    await expectScreen(page, { ...PLAY, version: "Version 1.0.1", status: "All files checked." });
    assert.deepEqual((await calls(page)).at(-1), { invoke: "update", args: { repair: true } });
  });

  await t.test("failure, then Try again repairs again", async (t) => {
    const page = await open(t);
    await toReady(page, "1.0.0");
    await page.click("#repair");
    await refuse(page, "update", "chunk 0a1b arrived damaged");
    await expectScreen(page, {
      button: "Try again",
      enabled: true,
      bar: false,
      repair: false,
      version: "Version 1.0.0",
      status: "Something went wrong: chunk 0a1b arrived damaged",
    });
    await page.click("#go");
    await expectScreen(page, { button: "Checking files", enabled: false, status: "" });
    await reply(page, "update", "1.0.0");
    await expectScreen(page, { ...PLAY, status: "All files checked." });
    const log = await calls(page);
    assert.equal(log.filter((c) => c.invoke === "self_update").length, 1, "a repair retry does not restart the flow");
    assert.deepEqual(
      log.filter((c) => c.invoke === "update").map((c) => c.args),
      [{ repair: true }, { repair: true }],
    );
  });
});

test("play", async (t) => {
  await t.test("invokes play without arguments and waits", async (t) => {
    const page = await open(t);
    await toReady(page);
    await page.click("#go");
    await page.waitForFunction(() => window.__stub.pending("play"));
    assert.deepEqual((await calls(page)).at(-1), { invoke: "play" });
    await expectScreen(page, { button: "Starting", enabled: false });
  });

  await t.test("a failure shows the bare error under an enabled Play", async (t) => {
    const page = await open(t);
    await toReady(page, "2.2.0");
    await page.click("#go");
    await refuse(page, "play", "starting Kiv Wardens.app: No such file or directory");
    await expectScreen(page, {
      ...PLAY,
      version: "Version 2.2.0",
      status: "starting Kiv Wardens.app: No such file or directory",
    });
    // The same version plays again.
    await page.click("#go");
    await expectScreen(page, { button: "Starting", enabled: false });
  });
});

test("page structure and fixed texts", async (t) => {
  const page = await open(t);
  const seen = await page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const embers = q(".embers");
    return {
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      heading: q("main > h1").textContent,
      headingTransform: getComputedStyle(q("h1")).textTransform,
      headingShown: q("h1").innerText,
      embers: embers.querySelectorAll(":scope > i").length,
      embersHidden: embers.getAttribute("aria-hidden"),
      rule: [q("main > .rule").getAttribute("aria-hidden"), q(".rule").children.length, q(".rule > span") !== null],
      main: [...q("main").children].map((e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "")),
      barChildren: q("#bar").children.length,
      statusRole: q("#status").getAttribute("role"),
      repair: [q("footer > #repair").textContent, q("#repair").getAttribute("href")],
      version: q("footer > span#version") !== null,
      lastInBody: document.body.lastElementChild.getAttribute("src"),
    };
  });
  assert.deepEqual(seen, {
    lang: "en",
    charset: "UTF-8",
    title: "Kiv Wardens",
    heading: "Kiv Wardens",
    headingTransform: "uppercase",
    headingShown: "KIV WARDENS",
    embers: 14,
    embersHidden: "true",
    rule: ["true", 1, true],
    main: ["h1", "div", "button#go", "div#bar", "p#status"],
    barChildren: 1,
    statusRole: "status",
    repair: ["Repair", "#"],
    version: true,
    lastInBody: "launcher.js",
  });
});

test("style sheet and fonts load under the policy", async (t) => {
  const page = await open(t);
  await toReady(page);
  const seen = await page.evaluate(async () => {
    await document.fonts.ready;
    const css = (s, p) => getComputedStyle(document.querySelector(s))[p];
    return {
      fonts: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`).sort(),
      body: [css("body", "color"), css("body", "fontSize"), css("body", "fontWeight"), css("body", "fontFamily")],
      heading: [css("h1", "fontSize"), css("h1", "color")],
      button: [css("#go", "minWidth"), css("#go", "borderTopColor"), css("#go", "fontSize")],
      ember: [
        Math.round(parseFloat(css(".embers i:nth-child(12)", "left"))),
        css(".embers i:nth-child(12)", "animationDuration"),
      ],
    };
  });
  assert.deepEqual(seen, {
    fonts: ["Cinzel 700", "Source Sans 3 600"],
    body: ["rgb(233, 225, 242)", "15px", "600", '"Source Sans 3", sans-serif'],
    heading: ["92px", "rgba(0, 0, 0, 0)"],
    button: ["320px", "rgb(216, 169, 67)", "24px"],
    ember: [Math.round(0.86 * 960), "20s"],
  });
});

test("the policy refuses inline script and style", async (t) => {
  const page = await open(t);
  const refused = await page.evaluate(async () => {
    const violations = [];
    const bothReported = new Promise((ok) =>
      document.addEventListener("securitypolicyviolation", (e) => {
        violations.push(e.effectiveDirective);
        if (violations.length === 2) ok();
      }),
    );
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.append(s);
    const style = document.createElement("style");
    style.textContent = "#status { color: rgb(255, 0, 0); }";
    document.head.append(style);
    // Violations are reported asynchronously; a policy that let one
    // through shows as a missing report once the wait runs out.
    await Promise.race([bothReported, new Promise((ok) => setTimeout(ok, 5000))]);
    return {
      ran: window.__inlineRan === true,
      statusColor: getComputedStyle(document.getElementById("status")).color,
      violations: violations.sort(),
    };
  });
  assert.deepEqual(refused, {
    ran: false,
    statusColor: "rgb(185, 174, 201)",
    violations: ["script-src-elem", "style-src-elem"],
  });
});

test("screenshot of the Ready screen", async (t) => {
  const page = await open(t);
  await reply(page, "self_update");
  await reply(page, "check", { installed: "1.4.0", online: true, needs_update: true });
  await emit(page, { phase: "downloading", done: 420 * MiB, total: 1250 * MiB });
  await reply(page, "update", "1.4.0");
  await expectScreen(page, { ...PLAY, version: "Version 1.4.0" });
  await page.evaluate(() => document.fonts.ready);
  const dir = process.env.KIV_ARTIFACTS || mkdtempSync(join(tmpdir(), "kiv-page-"));
  mkdirSync(dir, { recursive: true });
  const file = join(dir, "ready.png");
  await page.screenshot({ path: file });
  t.diagnostic(`screenshot: ${file}`);
  console.log(`screenshot: ${file}`);
});
