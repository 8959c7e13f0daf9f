// Every view at the window's default size and at a large one, filled with
// long names, long unbroken addresses and many rooms: nothing spills out of
// its box, nothing scrolls sideways, nothing runs off the window, and no
// placeholder is cut. Writes a screenshot of each view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, openPage, recordingBackend } from "./page_support.mjs";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);
const shots = process.env.PLUMACAST_SCREENSHOT_DIR;

const SIZES = [
  { name: "default", width: 820, height: 572 },
  { name: "large", width: 1600, height: 1000 },
];
// Long texts without a place to break, as users paste them.
const LONG_NAME = "超长主播昵称".repeat(6) + "OfficialLiveRoomChannelWithoutSpaces";
const longSource = (i) => `https://live.douyin.com/${"9".repeat(40)}${i}?enter_from_merge=web_share_link&enter_method=web_share_link&room_id=${"7".repeat(30)}`;
const LONG_FOLDER = `/home/user/视频/${"录像目录名很长".repeat(4)}/${"a".repeat(80)}`;
const LONG_LINE = "这是一句没有任何标点和空格的超长逐字稿".repeat(12) + "https://example.invalid/" + "x".repeat(200);

function room(i, over = {}) {
  return {
    id: `room-${i}`, name: i % 2 ? `${LONG_NAME}${i}` : `主播${i}`, source: longSource(i), platform: ["douyin", "kuaishou", "bilibili", "tiktok", "bigo"][i % 5],
    status: ["未开播", "直播中", "检测失败", "录制中"][i % 4], auto_record: i % 3 !== 0, quality: "OD", record_format: "mp4",
    group_name: i % 4 ? `${"重点关注分组".repeat(3)}${i % 3}` : "", tags: i % 2 ? [`标签${"很长".repeat(10)}`, "tagwithoutanyspaces".repeat(4)] : [],
    record_dir: i % 5 === 0 ? LONG_FOLDER : "", segment_mode: "inherit", segment_seconds: 0, max_duration_mode: "inherit", max_recording_seconds: 0,
    duration_limit_reached: false, notification_mode: "inherit", notification_events: [], template_id: "", avatar_url: "", cover_url: "",
    watch_schedule_enabled: i % 6 === 0, watch_start_time: "08:00", watch_end_time: "23:30", watch_days: [1, 2, 3, 4, 5, 6, 7],
    product_tracking_mode: "off", stable_account_id: "", last_live_page_url: "", last_error: i % 4 === 2 ? `检测失败：${"x".repeat(300)}` : "",
    last_checked_at: "2026-03-01T12:00:00Z", created_at: "2026-01-01T00:00:00Z", failure_count: 3, ...over,
  };
}

function active(i) {
  return {
    recording_id: `rec-${i}`, room_id: `room-${i}`, room_name: `${LONG_NAME}${i}`, output: `${LONG_FOLDER}/x.mp4`,
    started_at: new Date(Date.now() - 3_650_000).toISOString(), finishing_status: "", pid: 1, size_bytes: 5.3 * 1024 ** 3, has_written_media: true,
    bitrate_bps: 12_500_000, disconnect_count: 12, predicted_required_bytes: 0, segment_enabled: true, segment_seconds: 1800, max_recording_seconds: 7200,
    recorded_seconds: 3650, media_recorded_seconds: 3600, health_status: "healthy", health_label: "录制正常", stall_recovery_count: 3,
  };
}

function recording(i, over = {}) {
  return {
    id: `r${i}`, room_id: `room-${i}`, room_name: `${LONG_NAME}${i}`, platform: "douyin",
    file_path: `${LONG_FOLDER}/${LONG_NAME}_2026-03-01_12-00-00_${"片段".repeat(20)}${i}.mp4`, started_at: "2026-03-01T12:00:00Z",
    ended_at: "2026-03-01T13:00:00Z", status: "完成", size_bytes: 1.5 * 1024 ** 3, error: i % 3 ? "" : `第 2 段无法读取：${"y".repeat(200)}`,
    disconnect_count: i, integrity_status: i % 2 ? "结构完整，播放抽检通过" : "修复失败，已保留原片", parts: [], ...over,
  };
}

function eventRow(i) {
  const codes = ["reconnect_resolve_start", "stop_request", "review_started", "ui_process_failed", "main_window_hidden", "shutdown_finalize", "a_code_the_page_has_never_seen_before_and_is_very_long"];
  return {
    id: i, timestamp: "2026-03-01T12:00:00Z", level: ["info", "warning", "error"][i % 3], event: codes[i % codes.length],
    room_id: `room-${i}`, room_name: `${LONG_NAME}${i}`, message: `直播流已中断，正在重新获取有效地址${"详细原因".repeat(20)}`,
    details: `ffmpeg: ${"z".repeat(400)} ${longSource(i)}`,
  };
}

function snapshot() {
  const s = lib.defaultSnapshot();
  s.rooms = Array.from({ length: 20 }, (_, i) => room(i));
  s.active = [active(3), active(7)];
  s.recordings = Array.from({ length: 12 }, (_, i) => recording(i));
  s.transcodes = [
    { id: "t1", input_path: `${LONG_FOLDER}/${"旧录像".repeat(20)}.flv`, output_path: `${LONG_FOLDER}/${"旧录像".repeat(20)}.mp4`, mode: "remux", status: "完成", delete_source: true, output_size_bytes: 2 * 1024 ** 2, error: "", created_at: "" },
    { id: "t2", input_path: `${LONG_FOLDER}/坏.ts`, output_path: "", mode: "h264", status: "失败", delete_source: false, output_size_bytes: 0, error: `输入文件无法读取：${"e".repeat(300)}`, created_at: "" },
  ];
  s.event_logs = Array.from({ length: 30 }, (_, i) => eventRow(i));
  s.settings.record_dir = LONG_FOLDER;
  s.settings.fallback_record_dir = `${LONG_FOLDER}/备用`;
  s.settings.proxy = `http://127.0.0.1:7890/${"p".repeat(120)}`;
  s.settings.webhook_url = `https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=${"k".repeat(150)}`;
  s.available_space_bytes = 50 * 1024 ** 3;
  return s;
}

const JOB = {
  id: "j1", recording_id: "r1", file_path: recording(1).file_path, status: "completed", processed_ms: 3_600_000, total_ms: 3_600_000, segment_count: 3,
  error: "", created_at: "2026-03-01T14:00:00Z", updated_at: "2026-03-01T14:30:00Z", room_id: "room-1", room_name: `${LONG_NAME}1`, platform: "douyin",
  started_at: "2026-03-01T12:00:00Z",
};

function backend() {
  const s = snapshot();
  return recordingBackend({
    get_snapshot: () => s,
    kuaishou_fetch_statuses: [],
    bigo_fetch_statuses: [],
    taobao_fetch_statuses: [],
    wechat_watch_status: [],
    room_thumbnail: "",
    review_config: { configured: true, provider: "本地离线识别", model: "Whisper Small · 中文识别", mode: "CPU", threads: 4, options: { performance: "auto", prefer_gpu: true }, gpu_installed: false, gpu_offered: false },
    list_review_recordings: { items: [recording(1)], total: 1 },
    get_review_recording: recording(1),
    list_review_jobs: { items: [JOB], total: 1 },
    review_runtime: null,
    get_review_segments: {
      items: [
        { sequence: 1, start_ms: 1000, end_ms: 4000, text: LONG_LINE },
        { sequence: 2, start_ms: 65_000, end_ms: 70_000, text: "今天介绍保温杯" },
      ],
      total: 2,
    },
    // Nothing listens there: the player shows its frame and an error line.
    select_review_media: (args) => `http://127.0.0.1:9/review-media/${args.jobId}?session=${args.session}`,
    clear_review_media: null,
    tiktok_login_status: { status: "logged_out", label: "未登录", message: `未登录${"说明".repeat(40)}` },
    kuaishou_verification_status: { status: "logged_out", label: "未登录", message: "" },
    taobao_login_status: { status: "logged_out", label: "未登录", message: "" },
    bigo_login_status: { status: "logged_out", label: "未登录", message: "" },
  });
}

// Every fault of the layout rules in the document, as readable lines.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const name = (el) => {
      const cls = typeof el.className === "string" && el.className ? `.${el.className.trim().split(/\s+/).join(".")}` : "";
      return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""}${cls} "${(el.textContent ?? "").trim().slice(0, 30)}"`;
    };
    const clipped = (el) => {
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const o = getComputedStyle(a).overflowX;
        if ((o === "hidden" || o === "clip") && a.id !== "app") return true;
      }
      return false;
    };
    const canvas = document.createElement("canvas").getContext("2d");
    const width = document.documentElement.clientWidth;
    for (const el of document.body.querySelectorAll("*")) {
      if (["SCRIPT", "STYLE", "OPTION", "svg", "path", "BR"].includes(el.tagName) || el.closest("#toast")) continue;
      if (el.getClientRects().length === 0) continue;
      const cs = getComputedStyle(el);
      if (cs.visibility === "hidden") continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const replaced = ["INPUT", "TEXTAREA", "SELECT", "IMG", "VIDEO", "AUDIO"].includes(el.tagName);
      if (!replaced && cs.display !== "inline") {
        if (cs.overflowX === "visible" && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
          faults.push(`spills out of its box by ${el.scrollWidth - el.clientWidth}px: ${name(el)}`);
        }
        if ((cs.overflowX === "auto" || cs.overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1) {
          faults.push(`scrolls sideways by ${el.scrollWidth - el.clientWidth}px: ${name(el)}`);
        }
      }
      if (!clipped(el) && (r.right > width + 1 || r.left < -1)) faults.push(`runs off the window (${Math.round(r.left)}…${Math.round(r.right)} of ${width}): ${name(el)}`);
      if ((el.tagName === "INPUT" || el.tagName === "TEXTAREA") && el.placeholder && !el.value && el.type !== "hidden") {
        canvas.font = `${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
        const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
        const longest = Math.max(...el.placeholder.split("\n").map((l) => canvas.measureText(l).width));
        if (longest > room + 1) faults.push(`placeholder cut (${Math.round(longest)}px in ${Math.round(room)}px): ${name(el)}`);
      }
    }
    // Up and down: a control below the edge of a box that does not scroll
    // (or of the window) cannot be reached at all, and a dialog's buttons
    // must show without scrolling its list away.
    const controls = "button, input, select, textarea, a[href], summary";
    const windowScrolls = document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight + 1;
    for (const el of document.body.querySelectorAll(controls)) {
      if (el.closest("#toast") || el.type === "hidden" || el.getClientRects().length === 0) continue;
      if (getComputedStyle(el).visibility === "hidden") continue;
      let box = el.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      const footer = el.closest(".dialog-actions");
      let cut = "";
      for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
        const oy = getComputedStyle(a).overflowY;
        if (oy === "visible") continue;
        const ar = a.getBoundingClientRect();
        if (box.top >= ar.top - 1 && box.bottom <= ar.bottom + 1) continue;
        if (oy === "hidden" || oy === "clip") {
          cut = `cut by the box ${name(a)} that does not scroll`;
          break;
        }
        if (footer && footer.closest(".dialog") && a.contains(footer)) {
          cut = `a dialog's button hidden by its scroll box ${name(a)}`;
          break;
        }
        // Scrolled into view, it is where its scroll box is.
        box = ar;
      }
      if (!cut && !windowScrolls && box.bottom > window.innerHeight + 1) cut = "below the window, which does not scroll";
      if (cut) faults.push(`${cut}: ${name(el)}`);
    }
    // A file row keeps room for its name beside the buttons.
    for (const row of document.querySelectorAll(".recording-row")) {
      const text = row.querySelector(".recording-text");
      if (!text || row.getClientRects().length === 0) continue;
      const w = text.getBoundingClientRect().width;
      const all = row.getBoundingClientRect().width;
      if (w < all * 0.5) faults.push(`a file row's text is ${Math.round(w)}px of ${Math.round(all)}px: ${name(text)}`);
    }
    return faults;
  });
}

let chromium;
before(async () => {
  mkdirSync(shots, { recursive: true });
  chromium = await launch();
});
after(async () => {
  await chromium.close();
});

async function show(page, view) {
  await page.evaluate((v) => {
    const c = window.plumacastController;
    c.assistantNoticeAccepted = true;
    return c.switchView(v);
  }, view);
}

const VIEWS = [
  { view: "rooms", ready: ".room-card" },
  {
    view: "recordings",
    ready: ".recording-row",
    // The picture shows the file rows, their names beside the buttons.
    prepare: (page) => page.locator(".recording-row").first().scrollIntoViewIfNeeded(),
  },
  { view: "tools", ready: ".content" },
  { view: "products", ready: ".content" },
  {
    view: "review",
    ready: ".job-row",
    async prepare(page) {
      await page.locator('.job-row[data-job="j1"]').click();
      await page.locator(".segment-text").first().waitFor();
      await page.locator("#review-player").waitFor();
      // The picture shows the long line and the export buttons' panel.
      await page.locator(".segment-text").first().scrollIntoViewIfNeeded();
    },
  },
  { view: "logs", ready: ".event-row" },
  { view: "settings", ready: "#settings-form" },
  { view: "tiktok-login", ready: ".login-panel" },
  { view: "kuaishou-verification", ready: ".login-panel" },
  { view: "taobao-login", ready: ".login-panel" },
  { view: "bigo-login", ready: ".login-panel" },
];

for (const size of SIZES) {
  test(`every view at ${size.width}×${size.height} with long texts and 20 rooms keeps inside its boxes`, async () => {
    const b = backend();
    const { page, context } = await openPage(chromium.browser, b, { viewport: { width: size.width, height: size.height } });
    await page.locator(".room-card").first().waitFor();
    assert.equal(await page.locator(".room-card").count(), 20);
    const faults = [];
    for (const v of VIEWS) {
      await show(page, v.view);
      await page.locator(v.ready).first().waitFor();
      if (v.prepare) await v.prepare(page);
      for (const f of await layoutFaults(page)) faults.push(`${v.view}: ${f}`);
      await page.screenshot({ path: join(shots, `layout-${v.view}-${size.name}.png`) });
    }
    // Both groups of the sidebar open at once.
    await show(page, "rooms");
    await page.evaluate(() => {
      const c = window.plumacastController;
      c.loginExpanded = true;
      c.assistantExpanded = true;
      c.render();
    });
    await page.locator('.nav-sub [data-view="review"]').waitFor();
    for (const f of await layoutFaults(page)) faults.push(`both groups open: ${f}`);
    await page.screenshot({ path: join(shots, `layout-sidebar-open-${size.name}.png`) });
    // A view that failed to draw would leave the old one on screen: all drew.
    assert.deepEqual(b.calls.filter((c) => c.cmd === "report_ui_error").map((c) => c.args.message), []);
    // The review's transcript and its export buttons stay in view beside or below the form.
    await show(page, "review");
    await page.locator('.job-row[data-job="j1"]').click();
    await page.locator(".segment-text").first().waitFor();
    for (const sel of ['[data-action="review-export"]', "#review-player", ".segment-text"]) {
      const box = await page.locator(sel).first().boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= size.width + 1, `${sel} at ${JSON.stringify(box)}`);
    }
    // The dialogs over the rooms.
    await show(page, "rooms");
    for (const [open, ready] of [
      ['.task-bar [data-action="open-add"]', "#add-text"],
      ['[data-action="open-bulk-delete"]', ".bulk-row"],
      ['.room-card [data-action="open-room"]', "#room-form"],
      ['[data-action="open-help"]', ".dialog"],
    ]) {
      await page.locator(open).first().click();
      await page.locator(ready).first().waitFor();
      // The batch delete with every room it may delete ticked: its longest button.
      if (ready === ".bulk-row") {
        await page.locator('[data-action="bulk-toggle-all"]').click();
        await page.locator('[data-action="bulk-delete"]:not([disabled])').waitFor();
      }
      for (const f of await layoutFaults(page)) faults.push(`dialog ${open}: ${f}`);
      await page.screenshot({ path: join(shots, `layout-dialog-${open.replace(/\W+/g, "-")}-${size.name}.png`) });
      await page.evaluate(() => window.plumacastController.closeDialog());
    }
    assert.deepEqual([...new Set(faults)], []);
    await context.close();
  });
}

test("the mini window asks to be as wide as its texts, and at that size shows them whole", async () => {
  const s = snapshot();
  s.active = [{ ...active(1), room_name: "http://127.0.0.1:8080/live/stream-room-name" }];
  const b = recordingBackend({ get_snapshot: () => s });
  const { page, context } = await openPage(chromium.browser, b, { window: "mini", viewport: { width: 360, height: 104 } });
  await page.locator(".mini-title", { hasText: "http://127.0.0.1:8080" }).waitFor();
  const fit = () => b.calls.filter((c) => c.cmd === "window:fit_content").at(-1)?.args;
  const deadline = Date.now() + 5000;
  while (!fit() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  const asked = fit();
  assert.ok(asked, "no size asked for");
  await page.setViewportSize({ width: asked.width, height: asked.height });
  const cut = await page.evaluate(() =>
    [".mini-title", ".mini-line"].map((sel) => {
      const el = document.querySelector(sel);
      return { sel, text: el.textContent, cut: el.scrollWidth > el.clientWidth };
    }),
  );
  for (const c of cut) assert.equal(c.cut, false, `${c.sel} "${c.text}" cut at ${asked.width}px`);
  assert.deepEqual(await layoutFaults(page), []);
  // The same size again asks for nothing more.
  const asks = b.calls.filter((c) => c.cmd === "window:fit_content").length;
  await page.evaluate(() => window.plumacastController.refresh(true));
  assert.equal(b.calls.filter((c) => c.cmd === "window:fit_content").length, asks, JSON.stringify(b.calls.filter((c) => c.cmd === "window:fit_content").map((c) => c.args)));
  await page.screenshot({ path: join(shots, "layout-mini.png") });
  await context.close();
});
