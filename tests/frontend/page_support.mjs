// Drives the built page in Debian's Chromium (never a downloaded browser).
// The page's bridge is replaced by a Node function: a recorded-call mock or
// the real backend through `plumacast_harness commands`.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

// playwright-core is a package of the page's own npm tree.
const require = createRequire(fileURLToPath(new URL("../../src/frontend/package.json", import.meta.url)));
const { chromium } = require("playwright-core");

export const pageDir = process.env.PLUMACAST_FRONTEND_DIR;
export const harnessPath = process.env.PLUMACAST_HARNESS;

// One browser on a new empty profile folder; each test opens its own page.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "plumacast-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    timeout: 30_000,
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
  return {
    browser: context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page with `backend(cmd, args, window)`; its value is the reply, a
// thrown text the failure. The returned context closes just this page.
export async function openPage(browser, backend, { window = "main", viewport = { width: 1100, height: 760 } } = {}) {
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.exposeFunction("__plumacastBackend", async (message) => {
    try {
      return { ok: (await backend(message.cmd, message.args ?? {}, window)) ?? null };
    } catch (e) {
      return { err: e instanceof Error ? e.message : String(e) };
    }
  });
  await page.addInitScript(() => {
    window.webkit = {
      messageHandlers: {
        plumacast: {
          postMessage: async (m) => {
            const r = await window.__plumacastBackend(m);
            if ("err" in r) throw new Error(r.err);
            return r.ok;
          },
        },
      },
    };
  });
  const url = pathToFileURL(join(pageDir, "index.html")).href + (window === "mini" ? "?window=mini" : "");
  await page.goto(url);
  return { page, context: { close: () => page.close() } };
}

// A mock backend that records every call; `answers` maps a command to a value
// or a function (args, calls) returning one (throw to fail).
export function recordingBackend(answers) {
  const calls = [];
  const backend = async (cmd, args) => {
    calls.push({ cmd, args, at: Date.now() });
    const a = answers[cmd];
    if (a === undefined) {
      if (cmd.startsWith("window:")) return cmd === "window:is_visible" ? true : null;
      throw `Command ${cmd} not found`;
    }
    return typeof a === "function" ? a(args, calls) : structuredClone(a);
  };
  backend.calls = calls;
  backend.count = (cmd) => calls.filter((c) => c.cmd === cmd).length;
  return backend;
}

// The real backend: one `plumacast_harness commands` process over DIR. The
// window calls belong to the desktop shell, which the harness does not have.
// `args` go after --data (e.g. --helpers DIR); `env` adds to the harness's
// environment.
export function harnessBackend(dataDir, { args = [], env = {} } = {}) {
  const child = spawn(harnessPath, ["commands", "--data", dataDir, ...args], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => waiting.shift()?.(JSON.parse(line)));
  let chain = Promise.resolve();
  const send = (window, cmd, args) => {
    const next = chain.then(
      () =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`harness: no reply to ${cmd}`)), 10_000);
          waiting.push((r) => {
            clearTimeout(timer);
            resolve(r);
          });
          child.stdin.write(JSON.stringify({ window, cmd, args }) + "\n");
        }),
    );
    chain = next.catch(() => undefined);
    return next;
  };
  const calls = [];
  const backend = async (cmd, args, window = "main") => {
    if (cmd.startsWith("window:")) return cmd === "window:is_visible" ? true : null;
    const r = await send(window, cmd, args);
    calls.push({ cmd, args, reply: r });
    if ("err" in r) throw r.err;
    return r.ok;
  };
  backend.calls = calls;
  backend.raw = send;
  backend.close = () =>
    new Promise((resolve) => {
      child.on("exit", resolve);
      child.stdin.end();
    });
  return backend;
}

export function run(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(harnessPath, args, { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`${args.join(" ")}: ${err}`))));
  });
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until the page has called `cmd` `count` times. The page's 2-second
// timer runs late on a loaded machine, so a fixed sleep would miss a poll.
export async function untilCalled(backend, cmd, count, timeoutMs = 20_000) {
  const end = Date.now() + timeoutMs;
  while (backend.count(cmd) < count) {
    if (Date.now() > end) throw new Error(`${cmd} called ${backend.count(cmd)} times, not ${count}, in ${timeoutMs} ms`);
    await sleep(50);
  }
}
