// Page behaviour in Chromium against a recorded-call mock backend.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { harnessBackend, launch, openPage, recordingBackend, sleep, tempDir, untilCalled } from "./page_support.mjs";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);
const NOT_MANAGED = "state not managed for field `state` on command `get_snapshot`. You must call `.manage()` before using this command";

function room(id, over = {}) {
  return {
    id, name: `主播${id}`, source: `https://live.douyin.com/${id}`, platform: "douyin", status: "未开播", auto_record: false,
    quality: "OD", record_format: "mp4", group_name: "", tags: [], record_dir: "", segment_mode: "inherit", segment_seconds: 0,
    max_duration_mode: "inherit", max_recording_seconds: 0, duration_limit_reached: false, notification_mode: "inherit",
    notification_events: [], template_id: "", avatar_url: "", cover_url: "", watch_schedule_enabled: false, watch_start_time: "00:00",
    watch_end_time: "00:00", watch_days: [1, 2, 3, 4, 5, 6, 7], product_tracking_mode: "off", stable_account_id: "",
    last_live_page_url: "", last_error: "", last_checked_at: "", created_at: "2026-01-01T00:00:00Z", ...over,
  };
}

function snapshot(rooms = [room("a")]) {
  const s = lib.defaultSnapshot();
  s.rooms = rooms;
  s.settings.record_dir = "/录像";
  s.available_space_bytes = 50 * 1024 ** 3;
  s.templates = [
    { id: "short", name: "短视频", description: "高清 MP4", quality: "HD", record_format: "mp4", segment_enabled: false, segment_seconds: 3600, expected_hours: 2 },
  ];
  return s;
}

let chromium;
before(async () => {
  chromium = await launch();
});
after(async () => {
  await chromium.close();
});

const toast = (page) => page.locator("#toast");

test("boot retries while the state is not managed, then draws the rooms", async () => {
  let failures = 3;
  const backend = recordingBackend({
    get_snapshot: () => {
      if (failures-- > 0) throw NOT_MANAGED;
      return snapshot();
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor({ timeout: 5000 });
  const times = backend.calls.filter((c) => c.cmd === "get_snapshot").map((c) => c.at);
  assert.ok(times.length >= 4);
  const gaps = times.slice(1, 4).map((t, i) => t - times[i]);
  assert.ok(gaps[0] >= 95 && gaps[1] >= 120 && gaps[2] >= 145, `gaps ${gaps}`);
  await context.close();
});

test("another start failure is not retried and shows over the boot screen", async () => {
  const backend = recordingBackend({ get_snapshot: () => { throw "数据库无法打开"; } });
  const { page, context } = await openPage(chromium.browser, backend);
  await toast(page).filter({ hasText: "数据库无法打开" }).waitFor({ timeout: 3000 });
  assert.equal(await page.locator(".boot").count(), 1);
  assert.equal(backend.count("get_snapshot"), 1);
  await context.close();
});

test("ten refresh requests while one runs read the snapshot once", async () => {
  let slow = false;
  const backend = recordingBackend({
    get_snapshot: async () => {
      if (slow) await sleep(400);
      return snapshot();
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  slow = true;
  const before = backend.count("get_snapshot");
  await page.evaluate(() => Promise.all(Array.from({ length: 10 }, () => window.plumacastController.refresh(true))));
  assert.equal(backend.count("get_snapshot") - before, 1);
  await context.close();
});

test("a quiet refresh keeps the focus and text of a field; the next one after blur redraws", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot() });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  const field = page.locator("#quick-input");
  await field.click();
  await field.pressSequentially("https://live.douyin.com/99");
  await page.evaluate(() => (document.getElementById("quick-input").dataset.marker = "old"));
  // The next poll's read starts only once the one before it has ended, so
  // after two reads the field has met a whole quiet refresh.
  await untilCalled(backend, "get_snapshot", backend.count("get_snapshot") + 2);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "quick-input");
  assert.equal(await field.inputValue(), "https://live.douyin.com/99");
  assert.equal(await page.evaluate(() => document.getElementById("quick-input").dataset.marker), "old");
  await page.evaluate(() => document.activeElement.blur());
  await page.waitForFunction(() => document.getElementById("quick-input").dataset.marker === undefined, null, { timeout: 3000 });
  // The typed text survives the redraw too.
  assert.equal(await field.inputValue(), "https://live.douyin.com/99");
  await context.close();
});

test("a render that throws keeps the old page working and reports once", async () => {
  let broken = false;
  const backend = recordingBackend({
    get_snapshot: () => (broken ? snapshot([room("a"), room("b", { tags: null })]) : snapshot()),
    report_ui_error: null,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  broken = true;
  await page.evaluate(() => window.plumacastController.refresh(false));
  await toast(page).filter({ hasText: "界面刷新失败，已保留原页面，请导出诊断信息。" }).waitFor();
  assert.equal(await page.locator(".room-card").count(), 1);
  const reports = backend.calls.filter((c) => c.cmd === "report_ui_error");
  assert.equal(reports.length, 1);
  assert.ok(reports[0].args.message.length > 0 && reports[0].args.message.length <= 1024);
  // The old page still answers: the add button of the kept page runs its check.
  broken = false;
  await page.locator('[data-action="quick-add"]').click();
  await toast(page).filter({ hasText: "请先粘贴主播主页、直播间链接" }).waitFor();
  await context.close();
});

test("the hidden mini window polls nothing; the visible one draws its bar", async () => {
  let visible = false;
  const active = { recording_id: "x", room_id: "a", room_name: "主播甲", output: "", started_at: new Date(Date.now() - 65_000).toISOString(),
    finishing_status: "", pid: 1, size_bytes: 1.5 * 1024 ** 3, has_written_media: true, bitrate_bps: 6_500_000, disconnect_count: 0,
    predicted_required_bytes: 0, segment_enabled: false, segment_seconds: 0, max_recording_seconds: 0, recorded_seconds: 65,
    media_recorded_seconds: 65, health_status: "healthy", health_label: "录制正常", stall_recovery_count: 0 };
  const backend = recordingBackend({
    "window:is_visible": () => visible,
    get_snapshot: () => ({ ...snapshot(), active: [active] }),
  });
  const { page, context } = await openPage(chromium.browser, backend, { window: "mini", viewport: { width: 420, height: 80 } });
  await sleep(2500);
  assert.equal(backend.count("get_snapshot"), 0);
  assert.equal(await page.locator(".mini-title").textContent(), "泰萨直播录屏");
  visible = true;
  await page.locator(".mini-title", { hasText: "主播甲" }).waitFor({ timeout: 3000 });
  assert.match(await page.locator(".mini-line").textContent(), /^00:01:\d\d · 1\.5 GB · 6\.5 Mbps$/);
  assert.equal(await page.locator(".mini-count").textContent(), "1 路");
  await context.close();
});

async function openRoomDialog(page) {
  await page.locator('[data-action="open-room"]').first().click();
  await page.locator("#room-form").waitFor();
}

test("room dialog refusals show their sentence and send nothing", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot() });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await openRoomDialog(page);
  const form = page.locator("#room-form");
  await form.locator('select[name="max_duration_mode"]').selectOption("custom");
  await form.locator('input[name="max_minutes"]').fill("30.5");
  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: "单场最长录制时长请填写整数小时和分钟" }).waitFor();
  await form.locator('select[name="segment_mode"]').selectOption("on");
  await form.locator('input[name="segment_minutes"]').fill("1.01");
  await form.locator('input[name="max_minutes"]').fill("30");
  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: "每段时长请填写整数分钟" }).waitFor();
  await form.locator('input[name="segment_minutes"]').fill("30");
  await form.locator('input[name="max_hours"]').fill("0");
  await form.locator('input[name="max_minutes"]').fill("0");
  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: "单场最长录制时长至少为 1 分钟" }).waitFor();
  await form.locator('input[name="max_hours"]').fill("168");
  await form.locator('input[name="max_minutes"]').fill("1");
  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: /^单场最长录制时长最多为 168 小时$/ }).waitFor();
  await form.locator('input[name="max_hours"]').fill("1");
  await form.locator('input[name="max_minutes"]').fill("0");
  await form.locator('input[name="mode"][value="timed"]').check();
  for (const box of await form.locator('input[name="watch_day"]').all()) await box.uncheck();
  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: "请至少选择一个值守日期。" }).waitFor();
  assert.equal(backend.calls.filter((c) => c.cmd.startsWith("set_room_")).length, 0);
  assert.equal(await page.locator("#room-form").count(), 1, "the dialog stays open");
  await context.close();
});

test("room dialog saves in order; a template changed by hand turns custom; the real dispatcher accepts the arguments", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    set_room_metadata: null, set_room_options: null, set_room_policy: null, set_room_auto: null,
    predict_room_space: { sufficient: true, message: "预计需要 12.0 GB，可用 50.0 GB" },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await openRoomDialog(page);
  const form = page.locator("#room-form");
  await form.locator('input[name="name"]').fill("新名字");
  await form.locator('input[name="tags"]').fill("重点，夜场、带货");
  await form.locator('select[name="template_id"]').selectOption("short");
  assert.equal(await form.locator('select[name="quality"]').inputValue(), "HD");
  await form.locator('select[name="record_format"]').selectOption("mkv");
  assert.equal(await form.locator('select[name="template_id"]').inputValue(), "");
  await form.locator('input[name="mode"][value="all"]').check();
  // The estimate is of the form as it stands, and saves nothing.
  await page.locator('[data-action="predict-space"]').click();
  await toast(page).filter({ hasText: "空间充足：预计需要 12.0 GB，可用 50.0 GB" }).waitFor();
  const sent = () => backend.calls.filter((c) => c.cmd.startsWith("set_room_") || c.cmd === "predict_room_space");
  assert.deepEqual(sent().map((c) => c.cmd), ["predict_room_space"]);
  assert.deepEqual(sent()[0].args, {
    roomId: "a", quality: "HD", recordFormat: "mkv", recordDir: "", segmentMode: "off", segmentSeconds: 0,
    maxDurationMode: "inherit", maxRecordingSeconds: 0, templateId: "",
  });
  assert.equal(await page.locator("#room-form").count(), 1, "predicting keeps the dialog open");

  await page.locator('[data-action="save-room"]').click();
  await toast(page).filter({ hasText: "主播独立录制策略已保存" }).waitFor();
  assert.equal(await page.locator("#room-form").count(), 0);
  const saving = sent();
  assert.deepEqual(saving.map((c) => c.cmd), ["predict_room_space", "set_room_metadata", "set_room_options", "set_room_policy", "set_room_auto"]);
  assert.deepEqual(saving[1].args, { roomId: "a", name: "新名字", groupName: "", tags: ["重点", "夜场", "带货"] });
  assert.deepEqual(saving[2].args, { roomId: "a", quality: "HD", recordFormat: "mkv" });
  assert.equal(saving[3].args.templateId, "");
  assert.equal(saving[3].args.segmentMode, "off");
  assert.equal(saving[3].args.watchScheduleEnabled, false);
  assert.deepEqual(saving[4].args, { roomId: "a", enabled: true });

  // Every argument set passes the real dispatcher's readers (a body that is
  // not built yet answers its own sentence, never an argument error).
  const harness = harnessBackend(tempDir("plumacast-frontend-args-"));
  try {
    for (const c of saving) {
      const r = await harness.raw("main", c.cmd, c.args);
      assert.ok(!("err" in r) || !r.err.startsWith("invalid args"), `${c.cmd}: ${r.err}`);
    }
  } finally {
    await harness.close();
  }
  await context.close();
});

test("settings: a quiet refresh keeps edits; empty fields save their defaults; the folder choice saves at once", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    save_settings: (args) => args.settings,
    choose_record_dir: "/新的录像目录",
    set_record_dir: (args) => ({ ...snapshot().settings, record_dir: args.recordDir }),
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await page.locator('.nav-item[data-view="settings"]').click();
  const form = page.locator("#settings-form");
  await form.locator('input[name="proxy"]').fill("http://127.0.0.1:3128");
  await form.locator('input[name="segment_minutes"]').fill("");
  await form.locator('input[name="retry_count"]').fill("0");
  await page.evaluate(() => document.activeElement.blur());
  await untilCalled(backend, "get_snapshot", backend.count("get_snapshot") + 2);
  assert.equal(await form.locator('input[name="proxy"]').inputValue(), "http://127.0.0.1:3128");

  await form.locator('[data-action="choose-record-dir"]').click();
  await toast(page).filter({ hasText: "录制目录已保存到 /新的录像目录" }).waitFor();
  assert.equal(backend.count("save_settings"), 0, "the folder is saved without the form");
  assert.equal(await form.locator('input[name="proxy"]').inputValue(), "http://127.0.0.1:3128");

  await form.locator('input[name="segment_minutes"]').fill("0");
  await page.locator('button[type="submit"]').click();
  await sleep(300);
  assert.equal(backend.count("save_settings"), 0, "the lower bound blocks the submission");
  await form.locator('input[name="segment_minutes"]').fill("");
  await page.locator('button[type="submit"]').click();
  await toast(page).filter({ hasText: /^设置已保存$/ }).waitFor();
  const saved = backend.calls.find((c) => c.cmd === "save_settings").args.settings;
  assert.equal(saved.segment_seconds, 3600);
  assert.equal(saved.retry_count, 0);
  assert.equal(saved.proxy, "http://127.0.0.1:3128");
  assert.equal(saved.record_dir, "/新的录像目录");
  await context.close();
});

test("quick add imports in manual mode and shows the summary", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    import_rooms: { added: 1, skipped_duplicates: 1, pending_identity: 0, failed_inputs: 0, message: "" },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await page.locator("#quick-input").fill("https://live.douyin.com/5");
  await page.locator("#quick-input").press("Enter");
  await toast(page).filter({ hasText: "已保存 1 个任务，已跳过 1 个重复直播间；默认手动录制，可在任务模式中开启自动录制" }).waitFor();
  const call = backend.calls.find((c) => c.cmd === "import_rooms");
  assert.deepEqual(call.args, { text: "https://live.douyin.com/5", autoRecord: false });
  assert.equal(await page.locator("#quick-input").inputValue(), "");
  await context.close();
});

test("room-link edit menu: states, keys, select-all and a cut-and-paste round trip", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot() });
  await chromium.browser.grantPermissions(["clipboard-read", "clipboard-write"]);
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  const field = page.locator("#quick-input");
  const menu = page.locator(".link-menu");
  const item = (label) => menu.locator("button", { hasText: label });

  await field.click({ button: "right" });
  assert.equal(await menu.getAttribute("aria-label"), "直播间链接编辑");
  assert.ok(await item("剪切").isDisabled());
  assert.ok(await item("复制").isDisabled());
  assert.ok(await item("全选").isDisabled(), "select-all is off on an empty field");
  await page.keyboard.press("Escape");
  assert.equal(await menu.count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "quick-input");

  await field.fill("https://live.douyin.com/77");
  await field.click({ button: "right" });
  assert.ok(await item("复制").isDisabled());
  // Arrow keys move between the enabled items and wrap.
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.op), "paste");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.op), "select-all");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.op), "paste");
  await item("全选").click();
  assert.deepEqual(await field.evaluate((f) => [f.selectionStart, f.selectionEnd]), [0, 26]);

  // The clipboard is asynchronous: wait for each step to land.
  const settles = async (want) => {
    for (let i = 0; i < 100 && (await field.inputValue()) !== want; i++) await sleep(20);
    assert.equal(await field.inputValue(), want);
  };
  await field.click({ button: "right" });
  await item("剪切").click();
  await settles("");
  await field.click({ button: "right" });
  await item("粘贴").click();
  await settles("https://live.douyin.com/77");

  // A field that changed while the menu was open is left alone.
  await field.evaluate((f) => f.setSelectionRange(0, 5));
  await field.click({ button: "right", position: { x: 5, y: 5 } });
  await field.evaluate((f) => f.setSelectionRange(0, 5));
  await field.evaluate((f) => (f.value = "changed"));
  await item("剪切").click();
  assert.equal(await field.inputValue(), "changed");
  await context.close();
});

test("detect all runs at most three checks at a time and counts failures", async () => {
  let running = 0;
  let peak = 0;
  const rooms = ["a", "b", "c", "d", "e", "f", "g"].map((id) => room(id));
  const backend = recordingBackend({
    get_snapshot: () => snapshot(rooms),
    resolve_room: async (args) => {
      running += 1;
      peak = Math.max(peak, running);
      await sleep(150);
      running -= 1;
      if (args.roomId === "b" || args.roomId === "e") throw "直播源解析失败";
      return {};
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  await page.locator('[data-action="detect-all"]').click();
  await toast(page).filter({ hasText: "已检测 7 个主播，2 个未成功，请查看卡片提示" }).waitFor({ timeout: 5000 });
  assert.equal(peak, 3);
  assert.deepEqual(backend.calls.filter((c) => c.cmd === "resolve_room").map((c) => c.args.roomId), ["a", "b", "c", "d", "e", "f", "g"]);
  await context.close();
});

test("assistant notice: shown when due, stored for seven days when ticked, shown again for a time too far ahead", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot() });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  const key = "revuzoz-recorder.assistant-notice-until";
  await page.evaluate((k) => localStorage.setItem(k, String(Date.now() + 8 * 24 * 3600 * 1000)), key);
  await page.locator('[data-action="toggle-assistant-group"]').click();
  await page.locator(".dialog h2", { hasText: "播助手使用提示" }).waitFor();
  await page.locator("#notice-7days").check();
  const before = Date.now();
  await page.locator('[data-action="accept-notice"]').click();
  const stored = Number(await page.evaluate((k) => localStorage.getItem(k), key));
  assert.ok(stored >= before + 10_080 * 60_000 - 1000 && stored <= Date.now() + 10_080 * 60_000);
  assert.equal(await page.locator(".dialog").count(), 0);
  // Leaving the assistant views forgets this visit's acceptance.
  await page.locator('.nav-item[data-view="rooms"]').click();
  await page.locator('.nav-item[data-view="review"]').click();
  assert.equal(await page.locator(".dialog").count(), 0, "the stored time keeps the notice away");
  assert.equal(await page.locator(".view-header h1").textContent(), "视频复盘");
  await context.close();
});

test("typing in the search field filters the cards and keeps the focus", async () => {
  const rooms = [room("a", { name: "美食小王" }), room("b", { name: "户外", tags: ["美食"] }), room("c", { name: "读书", group_name: "学习" })];
  const backend = recordingBackend({ get_snapshot: () => snapshot(rooms) });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  await page.locator("#room-search").click();
  await page.keyboard.type("美食");
  assert.equal(await page.locator(".room-card").count(), 2);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "room-search");
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("学习");
  assert.deepEqual(await page.locator(".room-name").allTextContents(), ["读书"]);
  await page.locator('[data-action="filter-live"]').click();
  await page.locator(".empty h3", { hasText: "目前没有正在直播的任务" }).waitFor();
  await context.close();
});

test("room dialog shows the schedule fields only for timed recording; a card's timed choice opens it preset", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot() });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await page.locator('[data-action="room-mode"]').selectOption("timed");
  const form = page.locator("#room-form");
  await form.waitFor();
  assert.ok(await form.locator("#schedule-fields").isVisible());
  assert.equal(await form.locator('input[name="mode"]:checked').inputValue(), "timed");
  assert.equal(await form.locator("#mode-summary").textContent(), "仅在下方所选日期和时段内检测开播并录像");
  await form.locator('input[name="mode"][value="manual"]').check();
  assert.equal(await form.locator("#schedule-fields").isVisible(), false);
  assert.equal(backend.calls.filter((c) => c.cmd === "set_room_mode").length, 0, "timed is chosen in the dialog, not sent");
  await page.locator(".backdrop").click({ position: { x: 5, y: 5 } });
  assert.equal(await page.locator("#room-form").count(), 0);
  await context.close();
});

function activeOf(roomId, over = {}) {
  return {
    recording_id: `rec-${roomId}`, room_id: roomId, room_name: `主播${roomId}`, output: "", started_at: new Date().toISOString(),
    finishing_status: "", pid: 1, size_bytes: 4096, has_written_media: true, bitrate_bps: 0, disconnect_count: 0,
    predicted_required_bytes: 0, segment_enabled: false, segment_seconds: 0, max_recording_seconds: 0, recorded_seconds: 0,
    media_recorded_seconds: 0, health_status: "healthy", health_label: "录制正常", stall_recovery_count: 0, ...over,
  };
}

test("a finishing recording offers to record again and says so", async () => {
  const backend = recordingBackend({
    get_snapshot: () => ({ ...snapshot([room("a", { auto_record: true })]), active: [activeOf("a", { finishing_status: "校验中" })] }),
    start_recording: null,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  const button = page.locator('.room-card [data-action="record"]');
  await button.waitFor();
  assert.equal(await button.textContent(), "收尾后恢复本场");
  assert.equal(await page.locator(".room-card .pill").textContent(), "校验中");
  await button.click();
  await toast(page).filter({ hasText: "已安排旧文件安全收尾后立即重新录制" }).waitFor();
  assert.deepEqual(backend.calls.find((c) => c.cmd === "start_recording").args, { roomId: "a" });
  await context.close();
});

test("counts count what they name: files written today, recordings writing, a manual room found live", async () => {
  let s = snapshot([room("a", { status: "直播中" }), room("b")]);
  const today = new Date().toISOString();
  s.recordings = [
    { id: "r1", room_id: "b", room_name: "主播b", status: "完成", started_at: today, size_bytes: 4096, parts: ["/录像/b_001.ts", "/录像/b_002.ts"] },
    { id: "rec-a", room_id: "a", room_name: "主播a", status: "录制中", started_at: today, size_bytes: 0, parts: [] },
  ];
  // The start of room a still connects: no media yet.
  s.active = [activeOf("a", { has_written_media: false, size_bytes: 0 })];
  const backend = recordingBackend({ get_snapshot: () => s });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  const footer = page.locator(".rooms-footer span").first();
  assert.equal(await footer.textContent(), "今日录制 2 个文件");
  assert.equal(await page.locator('.nav-item[data-view="recordings"] .badge').count(), 0);
  s = { ...s, active: [activeOf("a", { has_written_media: true })] };
  await page.evaluate(() => window.plumacastController.refresh(false));
  await page.locator('.nav-item[data-view="recordings"] .badge', { hasText: "1" }).waitFor();
  assert.equal(await footer.textContent(), "今日录制 3 个文件");
  // Without its recording, a manual room that was found live says so.
  s = { ...s, active: [], recordings: s.recordings.slice(0, 1) };
  await page.evaluate(() => window.plumacastController.refresh(false));
  await page.locator('.room-card .pill', { hasText: "直播中 · 手动录制" }).waitFor();
  await page.locator('.nav-item[data-view="recordings"]').click();
  assert.match(await page.locator(".recent-recordings .panel-head p").textContent(), /^共 1 个录像$/);
  await context.close();
});

test("bulk delete leaves recording rooms out and confirms first", async () => {
  const backend = recordingBackend({
    get_snapshot: () => ({ ...snapshot([room("a"), room("b"), room("c")]), active: [activeOf("b")] }),
    delete_rooms: (args) => args.roomIds.length,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  await page.locator('[data-action="open-bulk-delete"]').click();
  const deleteButton = page.locator('[data-action="bulk-delete"]');
  assert.ok(await deleteButton.isDisabled());
  assert.ok(await page.locator('.bulk-row input[data-room="b"]').isDisabled());
  await page.locator('[data-action="bulk-toggle-all"]').click();
  assert.equal(await deleteButton.textContent(), "删除选中的 2 个");
  assert.equal(await page.locator('[data-action="bulk-toggle-all"]').textContent(), "取消全选");
  // The question is the page's own, over the list; its button says what it does.
  const ask = page.locator(".confirm-layer");
  await deleteButton.click();
  assert.equal(await ask.locator(".confirm-text").innerText(), "确定删除选中的 2 个直播间？\n\n已录制的视频和历史记录不会被删除。");
  assert.deepEqual(await ask.locator("button").allTextContents(), ["取消", "删除"]);
  // Esc answers no and leaves the list as it was; the next Esc closes the list.
  await page.keyboard.press("Escape");
  await ask.waitFor({ state: "detached" });
  assert.equal(await deleteButton.textContent(), "删除选中的 2 个");
  assert.equal(backend.count("delete_rooms"), 0);
  await deleteButton.click();
  await ask.locator('[data-confirm="ok"]').click();
  await toast(page).filter({ hasText: "已删除 2 个直播间，录像文件已保留" }).waitFor();
  assert.deepEqual(backend.calls.find((c) => c.cmd === "delete_rooms").args.roomIds.sort(), ["a", "c"]);
  await context.close();
});

test("page dialogs take the focus in their first field and close on Esc", async () => {
  const backend = recordingBackend({ get_snapshot: () => snapshot([room("a"), room("b")]) });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    return el ? `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${el.getAttribute("name") ? `[${el.getAttribute("name")}]` : ""}${el.dataset.room ? `@${el.dataset.room}` : ""}` : "";
  });
  const cases = [
    { open: '.task-bar [data-action="open-add"]', first: "textarea#add-text" },
    { open: '[data-action="open-bulk-delete"]', first: "input@a" },
    { open: '.room-card [data-action="open-room"]', first: "input[name]" },
    { open: '[data-action="open-help"]', first: "button" },
  ];
  for (const c of cases) {
    await page.locator(c.open).first().click();
    await page.locator(".dialog").waitFor();
    assert.equal(await focused(), c.first, c.open);
    await page.keyboard.press("Escape");
    await page.locator(".dialog").waitFor({ state: "detached" });
  }
  // A redraw of the open list (a tick) keeps the focus on the ticked box.
  await page.locator('[data-action="open-bulk-delete"]').click();
  await page.locator('.bulk-row input[data-room="b"]').check();
  assert.equal(await page.locator('.bulk-row input[data-room="b"]').isChecked(), true);
  assert.equal(await focused(), "input@b");
  await context.close();
});

test("thumbnails: at most four requests at a time, pictures shown when they come", async () => {
  let running = 0;
  let peak = 0;
  const picture = "data:image/svg+xml;base64," + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"/>').toString("base64");
  const rooms = Array.from({ length: 10 }, (_, i) => room(`r${i}`));
  const backend = recordingBackend({
    get_snapshot: () => snapshot(rooms),
    room_thumbnail: async (args) => {
      running += 1;
      peak = Math.max(peak, running);
      await sleep(200);
      running -= 1;
      return args.roomId === "r0" ? picture : null;
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator('.room-card[data-room-id="r0"] .picture img').waitFor({ timeout: 5000 });
  assert.equal(await page.locator('.room-card[data-room-id="r0"] .picture img').getAttribute("alt"), "主播r0的主播头像或直播画面");
  await sleep(2500);
  assert.equal(peak, 4);
  // Every room was asked once; none is due again within two minutes.
  const asked = backend.calls.filter((c) => c.cmd === "room_thumbnail").map((c) => c.args.roomId);
  assert.deepEqual([...new Set(asked)].sort(), rooms.map((r) => r.id).sort());
  assert.equal(asked.length, rooms.length);
  await context.close();
});

test("a search or group without matches says so and clears; an empty list still offers adding", async () => {
  const rooms = [room("a", { name: "美食小王", group_name: "美食" }), room("b", { name: "户外" })];
  let current = rooms;
  const backend = recordingBackend({ get_snapshot: () => snapshot(current) });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").first().waitFor();
  const cases = [
    { what: "text", apply: () => page.locator("#room-search").fill("没有这个主播"), line: "没有名称、链接、平台、分组或标签包含“没有这个主播”的主播" },
    {
      what: "text and group",
      apply: async () => {
        await page.locator('[data-action="group-filter"]').selectOption("美食");
        await page.locator("#room-search").fill("户外");
      },
      line: "没有名称、链接、平台、分组或标签包含“户外”的主播",
    },
  ];
  for (const c of cases) {
    await c.apply();
    const empty = page.locator("#card-list .empty");
    await empty.locator("h3", { hasText: "没有匹配的主播" }).waitFor();
    assert.equal(await empty.locator("p").textContent(), c.line, c.what);
    assert.equal(await empty.locator('[data-action="open-add"]').count(), 0, c.what);
    await empty.locator('[data-action="clear-search"]').click();
    await page.locator(".room-card").nth(1).waitFor();
    assert.equal(await page.locator(".room-card").count(), 2, c.what);
    assert.equal(await page.locator("#room-search").inputValue(), "", c.what);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "room-search", c.what);
  }
  // Bulk adding stays in the task bar while rooms exist.
  await page.locator('.task-bar [data-action="open-add"]').click();
  await page.locator("#add-text").waitFor();
  await page.locator('.dialog [data-action="close-dialog"]').first().click();
  // No rooms at all: the empty list, not "no match", even with a search typed.
  current = [];
  await page.locator("#room-search").fill("美食");
  await page.evaluate(() => window.plumacastController.refresh(false));
  await page.locator("#card-list .empty h3", { hasText: "还没有录制任务" }).waitFor();
  assert.equal(await page.locator('#card-list [data-action="open-add"]').count(), 1);
  await context.close();
});

test("settings refuse switching to a fallback folder that was never chosen and keep the form", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    save_settings: (args) => args.settings,
    choose_record_dir: "/备用录像",
    test_notification: null,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await page.locator('.nav-item[data-view="settings"]').click();
  const form = page.locator("#settings-form");
  await form.locator('select[name="low_space_action"]').selectOption("switch");
  await form.locator('input[name="proxy"]').fill("http://127.0.0.1:3128");
  for (const submit of ['button[type="submit"]', '[data-action="test-notification"]']) {
    await form.locator(submit).click();
    await toast(page).filter({ hasText: "请先选择备用录制目录" }).waitFor();
    await page.evaluate(() => (document.getElementById("toast").hidden = true));
    assert.equal(backend.count("save_settings"), 0, submit);
    assert.equal(await form.locator('select[name="low_space_action"]').inputValue(), "switch");
    assert.equal(await form.locator('input[name="proxy"]').inputValue(), "http://127.0.0.1:3128");
  }
  await form.locator('[data-action="choose-fallback-dir"]').click();
  await page.waitForFunction(() => document.querySelector('input[name="fallback_record_dir"]').value === "/备用录像");
  await form.locator('button[type="submit"]').click();
  await toast(page).filter({ hasText: /^设置已保存$/ }).waitFor();
  const saved = backend.calls.find((c) => c.cmd === "save_settings").args.settings;
  assert.equal(saved.low_space_action, "switch");
  assert.equal(saved.fallback_record_dir, "/备用录像");
  await context.close();
});

test("texts say what is true here: no Windows, the diagnostics button where it is", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    tiktok_login_status: { status: "logged_out", label: "未登录", message: "" },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  for (const view of ["settings", "tiktok-login"]) {
    await page.evaluate((v) => window.plumacastController.switchView(v), view);
    await page.locator(".content form, .content .login-panel").first().waitFor();
    const text = await page.locator("#content").innerText();
    assert.doesNotMatch(text, /Windows/, view);
  }
  assert.match(await page.locator("#content").innerText(), /代理设置留空时使用环境变量/);
  await page.evaluate(() => window.plumacastController.switchView("settings"));
  assert.match(await page.locator("#content").innerText(), /登录系统后静默进入托盘/);
  await page.locator('[data-action="open-help"]').click();
  assert.match(await page.locator(".dialog").innerText(), /在“日志”中点击“导出诊断信息”/);
  await page.locator('.dialog [data-action="close-dialog"]').first().click();
  await page.locator('.nav-item[data-view="logs"]').click();
  await page.locator('[data-action="export-diagnostics"]', { hasText: "导出诊断信息" }).waitFor();
  await context.close();
});
