// The page over the real backend (`plumacast_harness commands`) and a
// database seeded with rooms; also writes the screenshots of the rooms view,
// the settings form and the mini window.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { harnessBackend, launch, openPage, run, tempDir } from "./page_support.mjs";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);

const shots = process.env.PLUMACAST_SCREENSHOT_DIR;
let chromium;
let data;

const ROOMS = [
  // source, name, platform, auto, then the columns a live check would have written
  ["https://live.douyin.com/318800001", "晚间好物分享", "douyin", 1, { status: "未开播", group_name: "重点关注", tags: '["带货","夜场"]' }],
  ["https://www.huya.com/660001", "户外徒步小队", "huya", 1, { status: "检测失败", last_error: "网络请求超时" }],
  ["https://live.bilibili.com/21000", "编程直播间", "bilibili", 1, { status: "直播中", group_name: "学习" }],
  ["https://www.bigo.tv/870012", "BIGO 歌手", "bigo", 1, { status: "需要登录" }],
  ["https://live.douyin.com/318800002", "手工课堂", "douyin", 0, { status: "未开播", tags: '["手作"]' }],
  ["https://live.kuaishou.com/u/abc123", "快手美食", "kuaishou", 1, { status: "录制失败", watch_schedule_enabled: 1, watch_days: "[1,3,5]", watch_start_time: "20:00", watch_end_time: "02:00" }],
];

before(async () => {
  data = tempDir("plumacast-frontend-backend-");
  const db = join(data, "plumacast.db");
  await run(["store-open", db, join(data, "recordings")]);
  for (const [source, name, platform, auto] of ROOMS) {
    await run(["store-add-room", db, source, name, platform, "OD", "mp4", String(auto)]);
  }
  const updates = ROOMS.map(([source, , , , cols]) => {
    const sets = Object.entries(cols).map(([k, v]) => `${k}=${typeof v === "number" ? v : `'${v.replace(/'/g, "''")}'`}`);
    return `UPDATE rooms SET ${sets.join(", ")} WHERE source='${source}';`;
  });
  execFileSync("sqlite3", [db, updates.join("\n")]);
  mkdirSync(shots, { recursive: true });
  chromium = await launch();
});

after(async () => {
  await chromium.close();
});

function assertArgumentsAccepted(backend) {
  const refused = backend.calls.filter((c) => "err" in c.reply && /^invalid args|not found$/.test(c.reply.err));
  assert.deepEqual(refused.map((c) => `${c.cmd}: ${c.reply.err}`), []);
}

test("rooms view over the real backend", async () => {
  const backend = harnessBackend(data);
  try {
    const { page, context } = await openPage(chromium.browser, backend);
    await page.locator(".room-card").first().waitFor({ timeout: 10_000 });
    assert.equal(await page.locator(".room-card").count(), ROOMS.length);
    const pill = (name) => page.locator(".room-card", { hasText: name }).locator(".pill").textContent();
    assert.equal(await pill("晚间好物分享"), "自动值守 · 等待开播");
    assert.equal(await pill("户外徒步小队"), "后台监测中");
    assert.equal(await pill("编程直播间"), "已开播，等待录像启动");
    assert.equal(await pill("BIGO 歌手"), "需要登录");
    assert.equal(await pill("手工课堂"), "手动录制");
    const kuaishou = page.locator(".room-card", { hasText: "快手美食" });
    assert.match(await kuaishou.locator(".pill").textContent(), /^(录制失败|周.*|等待.*|明天.*)$/);
    assert.equal(await kuaishou.locator(".notice").textContent(), "录像未能启动，详情见更多。");
    assert.ok((await kuaishou.textContent()).includes("周一、周三、周五 20:00–02:00"));
    assert.equal(await page.locator(".header-line").textContent(), "录制服务正常");
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(shots, "rooms.png") });

    // Adding goes through the real import: its summary, or the backend's own
    // sentence where that body is not built.
    await page.locator("#quick-input").fill("https://live.douyin.com/5");
    await page.locator('[data-action="quick-add"]').click();
    await page.waitForFunction(() => {
      const toast = document.getElementById("toast");
      return !!toast && !toast.hidden;
    }, null, { timeout: 10_000 });
    const reply = backend.calls.find((c) => c.cmd === "import_rooms").reply;
    const expected = "ok" in reply ? lib.importSummary(reply.ok, false).text : reply.err;
    assert.equal(await page.locator("#toast").textContent(), expected);
    if ("ok" in reply && reply.ok.added > 0) {
      await page.locator(".room-card", { hasText: "https://live.douyin.com/5" }).waitFor();
    }
    assertArgumentsAccepted(backend);
    await context.close();
  } finally {
    await backend.close();
  }
});

test("settings form over the real backend: the whole record passes the strict reader", async () => {
  const backend = harnessBackend(data);
  try {
    const { page, context } = await openPage(chromium.browser, backend, { viewport: { width: 1100, height: 1400 } });
    await page.locator(".room-card").first().waitFor({ timeout: 10_000 });
    await page.locator('.nav-item[data-view="settings"]').click();
    await page.locator("#settings-form").waitFor();
    assert.ok((await page.locator('input[name="record_dir"]').inputValue()).endsWith("recordings"));
    await page.screenshot({ path: join(shots, "settings.png"), fullPage: true });
    await page.locator('button[type="submit"]').click();
    await page.locator("#toast").waitFor();
    const save = backend.calls.find((c) => c.cmd === "save_settings");
    assert.ok(save, "save_settings was sent");
    assert.equal(Object.keys(save.args.settings).length, 36);
    assertArgumentsAccepted(backend);
    await context.close();
  } finally {
    await backend.close();
  }
});

test("mini window over the real backend", async () => {
  const backend = harnessBackend(data);
  try {
    const { page, context } = await openPage(chromium.browser, backend, { window: "mini", viewport: { width: 440, height: 76 } });
    await page.locator(".mini-line", { hasText: "自动值守就绪" }).waitFor({ timeout: 10_000 });
    assert.equal(await page.locator(".mini-count").textContent(), "就绪");
    assert.equal(await page.locator('[data-action="mini-stop-all"]').count(), 0);
    await page.screenshot({ path: join(shots, "mini.png") });
    assert.ok(backend.calls.every((c) => c.cmd === "get_snapshot"), "the mini window reads only the snapshot");
    await context.close();
  } finally {
    await backend.close();
  }
});

test("files, log, capture, product, review and login views over the real backend: every call passes the dispatcher", async () => {
  const backend = harnessBackend(data);
  try {
    const { page, context } = await openPage(chromium.browser, backend);
    page.on("dialog", (d) => void d.accept());
    await page.locator(".room-card").first().waitFor({ timeout: 10_000 });
    const go = (view) =>
      page.evaluate((v) => {
        const c = window.plumacastController;
        c.assistantNoticeAccepted = true;
        return c.switchView(v);
      }, view);
    const shownToast = () =>
      page.waitForFunction(() => {
        const t = document.getElementById("toast");
        return !!t && !t.hidden;
      }, null, { timeout: 10_000 });
    await go("recordings");
    await page.evaluate(() => window.__plumacastDrop(["/nonexistent/直播.flv"]));
    await shownToast();
    const drop = backend.calls.find((c) => c.cmd === "start_transcodes");
    assert.deepEqual(drop.args, { paths: ["/nonexistent/直播.flv"], mode: "remux", deleteSource: false });
    // A body that is not built answers with its sentence, which the page shows.
    if ("err" in drop.reply) assert.equal(await page.locator("#toast").textContent(), drop.reply.err);
    await go("logs");
    await page.locator(".log-summary").waitFor();
    await go("tools");
    await page.locator('[data-action="self-check"]').click();
    await page.waitForFunction(() => window.plumacastController.selfCheck !== null || !document.getElementById("toast")?.hidden, null, { timeout: 10_000 });
    await go("products");
    await page.locator('[data-action="douyin-check"]').click();
    await shownToast();
    await go("review");
    await page.locator(".review-form").waitFor();
    for (const view of ["tiktok-login", "kuaishou-verification", "taobao-login", "bigo-login"]) {
      await go(view);
      await page.locator(".login-panel").waitFor();
    }
    await go("rooms");
    const used = new Set(backend.calls.map((c) => c.cmd));
    for (const cmd of ["start_transcodes", "self_check", "check_douyin_login", "list_review_recordings",
      "wechat_watch_status", "tiktok_login_status", "kuaishou_verification_status", "taobao_login_status", "bigo_login_status"]) {
      assert.ok(used.has(cmd), cmd);
    }
    assertArgumentsAccepted(backend);
    await context.close();
  } finally {
    await backend.close();
  }
});
