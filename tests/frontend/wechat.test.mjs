// The capture view and the watch panel over the real backend
// (`plumacast_harness commands --helpers DIR`): with the helper stand-ins the
// capture button adds the room to the capture centre and the panel binds and
// enables a home page; without them the page says what this build lacks in
// place of both buttons.
// Writes the screenshots of both panels.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { harnessBackend, launch, openPage, tempDir } from "./page_support.mjs";

const helpers = process.env.PLUMACAST_WECHAT_HELPERS;
const shots = process.env.PLUMACAST_SCREENSHOT_DIR;
let chromium;

before(async () => {
  mkdirSync(shots, { recursive: true });
  chromium = await launch();
});

after(async () => {
  await chromium.close();
});

// A fresh data folder and the stand-ins' scenario files: one entry per call.
function setUp({ capture = [], watch = [] } = {}) {
  const dir = tempDir("plumacast-frontend-wechat-");
  const data = join(dir, "data");
  mkdirSync(data);
  const env = {
    WECHAT_CAPTURE_SCENARIO: join(dir, "capture.json"),
    WECHAT_WATCH_SCENARIO: join(dir, "watch.json"),
    WECHAT_STANDIN_LOG: join(dir, "standin.log"),
  };
  writeFileSync(env.WECHAT_CAPTURE_SCENARIO, JSON.stringify(capture));
  writeFileSync(env.WECHAT_WATCH_SCENARIO, JSON.stringify(watch));
  return { dir, data, env };
}

function standinCalls(env) {
  let text = "";
  try {
    text = readFileSync(env.WECHAT_STANDIN_LOG, "utf8");
  } catch {
    return [];
  }
  return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

async function openTools(page) {
  await page.locator('.nav-item[data-view="tools"]').click();
  await page.locator(".capture-bar").waitFor({ timeout: 10_000 });
}

test("capture button and watch panel with the helper stand-ins", async () => {
  const capture = { ok: true, streamUrl: "https://pull.liveplay.myqcloud.com/live/a.flv", displayName: "视频号主播甲" };
  const binding = { ok: true, binding: { hwnd: 9, pid: 10, started: 11, name: "主播乙" } };
  const { dir, data, env } = setUp({
    capture: [{ stdout: "helper log line\n" + JSON.stringify(capture) + "\n" }],
    // The bind, then the home-page check the watch room's card asks for
    // through its picture: offline before any live result (calibrating).
    watch: [{ stdout: JSON.stringify(binding) }, { stdout: JSON.stringify({ ok: true, state: "offline" }) }],
  });
  const backend = harnessBackend(data, { args: ["--helpers", helpers], env });
  try {
    const { page, context } = await openPage(chromium.browser, backend);
    await openTools(page);

    // The capture view: its dialog, the 3 s countdown, the helper, the card.
    await page.locator('[data-action="open-capture"]').click();
    await page.locator('[data-action="capture-wechat"]').click();
    await page.locator(".capture-grid", { hasText: "视频号主播甲" }).waitFor({ timeout: 20_000 });
    assert.equal(await page.locator("#toast").textContent(), "已捕获：视频号主播甲");
    await page.screenshot({ path: join(shots, "wechat-capture.png"), fullPage: true });

    // The watch panel: bind a name with consent, then enable it.
    await page.locator("#watch-panel > summary").click();
    await page.locator('input[name="watch_name"]').fill("主播乙");
    await page.locator('[data-action="watch-consent"]').check();
    await page.locator('.watch-form button[type="submit"]').click();
    const item = page.locator(".watch-item", { hasText: "主播乙" });
    await item.waitFor({ timeout: 20_000 });
    assert.equal(await item.locator(".pill").textContent(), "后续值守已暂停");
    // Enabling asks the user to confirm what the helper will do.
    page.once("dialog", (d) => d.accept());
    await item.locator('[data-action="watch-toggle"]').click();
    await page.waitForFunction(
      () => document.querySelector(".watch-item .pill")?.textContent === "自动值守 · 状态确认中",
      null,
      { timeout: 10_000 },
    );
    await page.screenshot({ path: join(shots, "wechat-watch.png"), fullPage: true });

    const calls = standinCalls(env);
    assert.deepEqual(calls.map((c) => c.program), ["wechat-capture", "wechat-watch", "wechat-watch"]);
    assert.deepEqual(calls.slice(1).map((c) => JSON.parse(c.request).action), ["bind", "poll"]);
    const bind = backend.calls.find((c) => c.cmd === "bind_wechat_watch");
    assert.equal(bind.args.name, "主播乙");
    assert.equal(bind.args.consent, true);
    const enable = backend.calls.find((c) => c.cmd === "enable_wechat_watch");
    assert.deepEqual([enable.args.enabled, "ok" in enable.reply], [true, true]);
    await context.close();
  } finally {
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a build without the helpers says so in place of their buttons and leaves them out of the self-check", async () => {
  const { dir, data, env } = setUp();
  const backend = harnessBackend(data, { args: ["--helpers", data], env });
  try {
    const { page, context } = await openPage(chromium.browser, backend);
    // The empty rooms view offers no capture either.
    await page.locator(".empty", { hasText: "还没有录制任务" }).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator('.empty [data-view="tools"]').count(), 0);
    assert.doesNotMatch(await page.locator(".empty").textContent(), /视频号/);
    await openTools(page);
    await page.locator(".capture-bar .unavailable-note", { hasText: "此版本未提供视频号捕获" }).waitFor();
    assert.equal(await page.locator('[data-action="open-capture"]').count(), 0);
    assert.equal(await page.locator(".watch-panel").textContent(), "此版本未提供视频号辅助值守");
    assert.equal(await page.locator(".watch-form").count(), 0);
    await page.locator('[data-action="self-check"]').click();
    await page.locator(".self-check .check-row").first().waitFor({ timeout: 10_000 });
    const rows = await page.locator(".self-check .check-row span").allTextContents();
    assert.ok(rows.includes("FFmpeg"), rows.join(","));
    assert.ok(!rows.some((r) => r.includes("视频号")), rows.join(","));
    await page.setViewportSize({ width: 820, height: 540 });
    await page.screenshot({ path: join(shots, "wechat-unavailable.png"), fullPage: true });
    assert.deepEqual(standinCalls(env), []);
    await context.close();
  } finally {
    await backend.close();
    rmSync(dir, { recursive: true, force: true });
  }
});
