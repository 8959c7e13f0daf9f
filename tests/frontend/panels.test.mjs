// The files, log, capture, product, transcript and login views in Chromium
// against a recorded-call mock backend; also writes a screenshot of each view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, openPage, recordingBackend, sleep } from "./page_support.mjs";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);
const shots = process.env.PLUMACAST_SCREENSHOT_DIR;
const NOT_YET = "此功能在当前版本中尚未提供，其他功能不受影响。";
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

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

function recording(id, over = {}) {
  return {
    id, room_id: "a", room_name: "主播a", platform: "douyin", file_path: `/录像/主播a_${id}.mp4`, started_at: "2026-03-01T12:00:00Z",
    ended_at: "2026-03-01T13:00:00Z", status: "完成", size_bytes: 1.5 * 1024 ** 3, error: "", disconnect_count: 0,
    integrity_status: "结构完整，播放抽检通过", parts: [], ...over,
  };
}

function activeOf(roomId, over = {}) {
  return {
    recording_id: `rec-${roomId}`, room_id: roomId, room_name: `主播${roomId}`, output: "/录像/x.mp4", started_at: new Date(Date.now() - 65_000).toISOString(),
    finishing_status: "", pid: 1, size_bytes: 5 * 1024 ** 2, has_written_media: true, bitrate_bps: 2_500_000, disconnect_count: 0,
    predicted_required_bytes: 0, segment_enabled: false, segment_seconds: 0, max_recording_seconds: 0, recorded_seconds: 65,
    media_recorded_seconds: 60, health_status: "healthy", health_label: "录制正常", stall_recovery_count: 0, ...over,
  };
}

function snapshot(over = {}) {
  const s = lib.defaultSnapshot();
  s.rooms = [room("a")];
  s.settings.record_dir = "/录像";
  s.available_space_bytes = 50 * 1024 ** 3;
  return { ...s, ...over };
}

const job = (id, over = {}) => ({
  id, recording_id: "r1", file_path: "/录像/主播a_r1.mp4", status: "completed", processed_ms: 3_600_000, total_ms: 3_600_000, segment_count: 2,
  error: "", created_at: "2026-03-01T14:00:00Z", updated_at: "2026-03-01T14:30:00Z", room_id: "a", room_name: "主播a", platform: "douyin",
  started_at: "2026-03-01T12:00:00Z", ...over,
});

let chromium;
before(async () => {
  mkdirSync(shots, { recursive: true });
  chromium = await launch();
});
after(async () => {
  await chromium.close();
});

const toast = (page) => page.locator("#toast");
const go = (page, view, recordingId) =>
  page.evaluate(
    ([v, r]) => {
      const c = window.plumacastController;
      c.assistantNoticeAccepted = true;
      return c.switchView(v, r ?? undefined);
    },
    [view, recordingId ?? null],
  );
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`), fullPage: false });
const acceptDialogs = (page, questions = []) => {
  page.on("dialog", (d) => {
    questions.push(d.message());
    void d.accept();
  });
  return questions;
};

test("files view: finishing recordings keep only reveal and delete; no MP4 conversion for MP3", async () => {
  const recs = [
    recording("r1", { status: "校验中", ended_at: null, integrity_status: "检测中" }),
    recording("r2", { file_path: "/录像/主播a_r2.MP3", integrity_status: "完整", disconnect_count: 2 }),
    recording("r3", { parts: ["/录像/主播a_r3_001.ts", "/录像/主播a_r3_002.ts"], integrity_status: "修复失败，已保留原片", error: "第 2 段无法读取" }),
  ];
  const backend = recordingBackend({
    get_snapshot: () =>
      snapshot({
        recordings: recs,
        finishing_queued: 7,
        transcodes: [
          { id: "t1", input_path: "/录像/旧.flv", output_path: "/录像/旧.mp4", mode: "remux", status: "完成", delete_source: true, output_size_bytes: 2 * 1024 ** 2, error: "", created_at: "" },
          { id: "t2", input_path: "/录像/坏.ts", output_path: "", mode: "h264", status: "失败", delete_source: false, output_size_bytes: 0, error: "输入文件无法读取", created_at: "" },
        ],
      }),
    transcode_recording: "job",
    open_transcode: null,
    reveal_path: null,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "recordings");
  const row = (id) => page.locator(`.recording-row[data-recording="${id}"]`);
  const button = (id, label) => row(id).locator("button", { hasText: label });
  for (const label of ["打开", "复盘", "转 MP4", "兼容转换"]) assert.ok(await button("r1", label).first().isDisabled(), label);
  for (const label of ["位置", "×"]) assert.ok(await button("r1", label).isEnabled(), label);
  assert.equal(await button("r1", "打开").first().getAttribute("title"), "请等待录像收尾和校验完成，不要提前复制发送");
  assert.equal(await button("r2", "转 MP4").count(), 0);
  assert.equal(await button("r2", "兼容转换").count(), 0);
  assert.equal(await row("r2").locator(".file-icon").textContent(), "♪");
  assert.match(await row("r2").textContent(), /断线 2 次/);
  // The first part stands for a recording of several parts.
  assert.equal(await row("r3").locator(".file-name").textContent(), "主播a_r3_001.ts");
  assert.match(await row("r3").textContent(), /2 段/);
  assert.equal(await row("r3").locator(".integrity").getAttribute("class"), "integrity bad");
  assert.equal(await row("r2").locator(".integrity").getAttribute("class"), "integrity ok");
  assert.match(await page.locator(".recent-recordings").textContent(), /共 3 个录像/);
  assert.equal(await page.locator(".header-line").textContent(), "查看、转码和管理已完成的录制 · 排队校验 7");
  // The job list: states, mode, deletion note, size, error and the open button of a finished job.
  const jobs = page.locator(".transcode-job");
  assert.equal(await jobs.nth(0).locator(".pill").getAttribute("class"), "pill success");
  assert.match(await jobs.nth(0).textContent(), /无损 MP4 · 成功后删除源文件 · 2\.0 MB/);
  assert.equal(await jobs.nth(1).locator(".pill").getAttribute("class"), "pill error");
  assert.match(await jobs.nth(1).textContent(), /H264 MP4[\s\S]*输入文件无法读取/);
  assert.equal(await jobs.nth(1).locator("button").count(), 0);
  await shot(page, "view-recordings");
  await jobs.nth(0).locator("button", { hasText: "打开文件" }).click();
  await button("r3", "位置").click();
  await button("r3", "转 MP4").click();
  await toast(page).filter({ hasText: "已加入无损转码队列…" }).waitFor();
  await button("r3", "兼容转换").click();
  await toast(page).filter({ hasText: "已加入 H264 转码队列…" }).waitFor();
  const sent = backend.calls.filter((c) => ["transcode_recording", "open_transcode", "reveal_path"].includes(c.cmd)).map((c) => [c.cmd, c.args]);
  assert.deepEqual(sent, [
    ["open_transcode", { jobId: "t1" }],
    ["reveal_path", { path: "/录像/主播a_r3_001.ts" }],
    ["transcode_recording", { recordingId: "r3", mode: "remux" }],
    ["transcode_recording", { recordingId: "r3", mode: "h264" }],
  ]);
  await context.close();
});

test("files dropped on the window reach start_transcodes; an empty scan queues nothing", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    start_transcodes: (args) => args.paths.map((_, i) => `job-${i}`),
    scan_transcode_directory: [],
    choose_transcode_files: ["/视频/一.ts"],
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  // The shell marks a drag over the window, then delivers the drop.
  await page.evaluate(() => window.__plumacastDragOver(true));
  assert.equal(await page.locator("#drop-overlay").textContent(), "松开鼠标，加入安全转码队列");
  assert.ok(await page.locator("#drop-overlay").isVisible());
  await page.evaluate(() => window.__plumacastDragOver(false));
  assert.ok(await page.locator("#drop-overlay").isHidden());
  await page.evaluate(() => window.__plumacastDrop(["/视频/直播 1.flv", "/视频/直播2.mkv"]));
  await toast(page).filter({ hasText: "已加入 2 个转码任务" }).waitFor();
  assert.equal(await page.evaluate(() => window.plumacastController.view), "recordings");
  assert.deepEqual(backend.calls.find((c) => c.cmd === "start_transcodes").args, { paths: ["/视频/直播 1.flv", "/视频/直播2.mkv"], mode: "remux", deleteSource: false });
  // The page's mode and deletion choice go with the next drop.
  await page.locator('[data-action="transcode-mode"]').selectOption("h264");
  await page.locator('[data-action="transcode-delete"]').check();
  await page.evaluate(() => window.__plumacastDrop(["/视频/三.ts"]));
  await toast(page).filter({ hasText: "已加入 1 个转码任务，校验成功后删除源文件" }).waitFor();
  assert.deepEqual(backend.calls.filter((c) => c.cmd === "start_transcodes")[1].args, { paths: ["/视频/三.ts"], mode: "h264", deleteSource: true });
  // A drop without paths sends nothing.
  await page.evaluate(() => window.__plumacastDrop([]));
  await page.locator('[data-action="scan-transcode-dir"]').click();
  await toast(page).filter({ hasText: "所选文件夹中没有 TS、FLV 或 MKV 文件" }).waitFor();
  assert.equal(await toast(page).getAttribute("class"), "toast error");
  assert.equal(backend.count("start_transcodes"), 2);
  await page.locator('[data-action="choose-transcode-files"]').click();
  await toast(page).filter({ hasText: "已加入 1 个转码任务" }).waitFor();
  assert.deepEqual(backend.calls.filter((c) => c.cmd === "start_transcodes")[2].args.paths, ["/视频/一.ts"]);
  await context.close();
});

test("transcode jobs: percent and elapsed while converting, a cancel, and a source that needed no copy", async () => {
  const base = { input_path: "/视频/a.ts", output_path: "/视频/a_转码.mp4", mode: "remux", delete_source: false, output_size_bytes: 0, error: "", created_at: "" };
  let transcodes = [
    { ...base, id: "t1", status: "转码中", processed_ms: 1_800_000, total_ms: 3_600_000, started_at: new Date(Date.now() - 83_000).toISOString() },
    { ...base, id: "t2", status: "排队中", processed_ms: 0, total_ms: 0, started_at: "" },
    { ...base, id: "t3", input_path: "/视频/b.mp4", status: "已是 MP4", error: "源文件已是 MP4，未生成副本", processed_ms: 0, total_ms: 0, started_at: "" },
  ];
  const backend = recordingBackend({
    get_snapshot: () => snapshot({ transcodes }),
    cancel_transcode: (args) => {
      transcodes = transcodes.map((t) => (t.id === args.jobId ? { ...t, status: "已取消" } : t));
      return null;
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "recordings");
  const job = (id) => page.locator(`.transcode-job[data-job="${id}"]`);
  assert.match(await job("t1").locator(".transcode-progress").textContent(), /^50% · 已用 00:01:2\d$/);
  assert.equal(await job("t1").locator(".bar span").getAttribute("style"), "width:50%");
  assert.equal(await job("t2").locator('[data-action="cancel-transcode"]').count(), 1);
  assert.equal(await job("t3").locator(".pill").getAttribute("class"), "pill neutral");
  assert.equal(await job("t3").locator(".error-text").count(), 0);
  assert.match(await job("t3").textContent(), /源文件已是 MP4，未生成副本/);
  assert.equal(await job("t3").locator("button").count(), 0);
  await job("t1").locator('[data-action="cancel-transcode"]').click();
  await toast(page).filter({ hasText: "已取消转码，源文件保留" }).waitFor();
  assert.deepEqual(backend.calls.find((c) => c.cmd === "cancel_transcode").args, { jobId: "t1" });
  await job("t1").locator(".pill", { hasText: "已取消" }).waitFor();
  assert.equal(await job("t1").locator("button").count(), 0);
  await context.close();
});

test("a failed transcode call shows its sentence, as a command not built yet does", async () => {
  const backend = recordingBackend({
    get_snapshot: () => snapshot(),
    start_transcodes: () => {
      throw NOT_YET;
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".room-card").waitFor();
  await page.evaluate(() => window.__plumacastDrop(["/视频/a.ts"]));
  await toast(page).filter({ hasText: NOT_YET }).waitFor();
  assert.equal(await page.evaluate(() => window.plumacastController.view), "rooms");
  await context.close();
});

test("event log: labels, unknown codes, counts, clearing after a question, diagnostics", async () => {
  let rows = [
    { id: 3, timestamp: "2026-03-01T12:02:00Z", level: "error", event: "a_code_not_yet_written", room_id: "", room_name: "", message: "页面进程退出", details: "code=1" },
    { id: 2, timestamp: "2026-03-01T12:01:00Z", level: "warning", event: "stream_disconnect", room_id: "a", room_name: "主播a", message: "直播流中断", details: "" },
    { id: 1, timestamp: "2026-03-01T12:00:00Z", level: "info", event: "record_start", room_id: "a", room_name: "主播a", message: "开始录制", details: "" },
  ];
  const backend = recordingBackend({
    get_snapshot: () => snapshot({ event_logs: rows }),
    clear_event_logs: () => {
      rows = [];
      return null;
    },
    export_diagnostics: "/tmp/泰萨直播录屏诊断.json",
  });
  const { page: opened } = await openPage(chromium.browser, backend);
  const questions = acceptDialogs(opened);
  await opened.locator(".shell").waitFor();
  await go(opened, "logs");
  const labels = await opened.locator(".event-label").allTextContents();
  assert.deepEqual(labels, ["a_code_not_yet_written", "直播断线", "开始录制"]);
  const texts = await opened.locator(".event-text").allTextContents();
  assert.match(texts[0], /^页面进程退出code=1$/);
  assert.match(texts[1], /^主播a · 直播流中断$/);
  assert.deepEqual(await opened.locator(".stat b").allTextContents(), ["3", "1", "1"]);
  await shot(opened, "view-logs");
  await opened.locator('[data-action="export-diagnostics"]').click();
  await toast(opened).filter({ hasText: "脱敏诊断信息已导出，可发给客服排查" }).waitFor();
  await opened.locator('[data-action="clear-logs"]').click();
  const ask = opened.locator(".confirm-layer");
  assert.equal(await ask.locator(".confirm-text").innerText(), "清空全部事件日志？录制文件不会受到影响。");
  await ask.locator('[data-confirm="ok"]', { hasText: "清空" }).click();
  await opened.locator(".empty", { hasText: "暂无事件日志" }).waitFor();
  assert.deepEqual(questions, []);
  assert.ok(await opened.locator('[data-action="clear-logs"]').isDisabled());
  await opened.close();
});

test("capture: start all counts the rooms that started; the capture dialog reports the answer", async () => {
  const rooms = [
    room("w1", { platform: "wechat", name: "视频号一", source: "wechat-capture://1" }),
    room("w2", { platform: "wechat", name: "视频号二", source: "wechat-capture://2" }),
    room("w3", { platform: "wechat", name: "视频号三", source: "wechat-capture://3" }),
    room("w4", { platform: "wechat", name: "正在录的", source: "https://channels.example/4" }),
    room("watch", { platform: "wechat", name: "值守主播", source: "wechat-watch://0b5c7c1e-8a55-4f63-9b43-1a2b3c4d5e6f", auto_record: true }),
  ];
  let running = 0;
  let peak = 0;
  const backend = recordingBackend({
    get_snapshot: () => snapshot({ rooms, active: [activeOf("w4")] }),
    wechat_watch_status: [
      { room_id: "watch", name: "值守主播", interval_seconds: 300, bound: true, enabled: true, state: "waiting", detail: "主页已绑定", last_checked_at: "" },
    ],
    start_recording: async (args) => {
      running += 1;
      peak = Math.max(peak, running);
      await sleep(200);
      running -= 1;
      if (args.roomId === "w2") throw "视频号直播源已失效，请重新捕获";
      return null;
    },
    capture_wechat: { live: true, room_name: "", message: "" },
    self_check: [
      { name: "FFmpeg", ok: true, detail: "已找到" },
      { name: "视频号组件", ok: false, detail: "此系统不提供微信视频号组件" },
    ],
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "tools");
  // Watch rooms are not captured rooms.
  assert.equal(await page.locator(".capture-card").count(), 4);
  assert.equal(await page.locator('.capture-card[data-room-id="w4"] .state-badge').textContent(), "录制中");
  assert.equal(await page.locator('.capture-card[data-room-id="w1"] .line').textContent(), "等待录制");
  assert.equal(await page.locator(".watch-item .pill").textContent(), "自动值守 · 等待开播");
  assert.match(await page.locator(".watch-item").textContent(), /每5分钟检查 · 尚未完成开播检查/);
  assert.equal(await page.locator(".watch-panel summary span").textContent(), "已有1个值守任务，展开查看");
  await page.locator('[data-action="self-check"]').click();
  await page.locator(".self-check", { hasText: "存在需要处理的项目" }).waitFor();
  await shot(page, "view-tools");
  await page.locator('[data-action="start-all-captured"]').click();
  await toast(page).filter({ hasText: "已启动 2/3 个视频号录制任务" }).waitFor();
  assert.equal(await toast(page).getAttribute("class"), "toast success");
  assert.deepEqual(backend.calls.filter((c) => c.cmd === "start_recording").map((c) => c.args.roomId).sort(), ["w1", "w2", "w3"]);
  assert.equal(peak, 3, "all started at once");
  await page.locator('[data-action="open-capture"]').click();
  await page.locator(".capture-dialog h2", { hasText: "捕获视频号直播" }).waitFor();
  await shot(page, "dialog-capture");
  await page.locator('[data-action="capture-wechat"]').click();
  await toast(page).filter({ hasText: "已捕获：视频号直播" }).waitFor();
  assert.equal(await page.locator(".capture-dialog").count(), 0);
  await context.close();
});

test("watch panel: a failed status read says so; binding needs a name and consent; the card shows the watch state", async () => {
  const watchRoom = room("watch", { platform: "wechat", name: "值守主播", source: "wechat-watch://0b5c7c1e-8a55-4f63-9b43-1a2b3c4d5e6f", auto_record: true });
  let failStatus = true;
  const backend = recordingBackend({
    get_snapshot: () => snapshot({ rooms: [watchRoom], monitor_states: [{ room_id: "watch", failure_count: 0, retry_seconds: 0, checking: false, stopped_for_this_live: true, stopped_reason: "manual" }] }),
    wechat_watch_status: () => {
      if (failStatus) throw "读取失败";
      return [{ room_id: "watch", name: "值守主播", interval_seconds: 180, bound: true, enabled: true, state: "waiting", detail: "", last_checked_at: "" }];
    },
    bind_wechat_watch: (args) => [{ room_id: "new", name: args.name, interval_seconds: args.intervalSeconds, bound: true, enabled: false, state: "waiting", detail: "", last_checked_at: "" }],
  });
  const { page, context } = await openPage(chromium.browser, backend);
  // Without a watch item the card reads the default: not bound, not watched.
  await page.locator(".room-card .pill", { hasText: "需要绑定主页 · 尚未监控" }).waitFor();
  await go(page, "tools");
  await page.locator(".watch-panel summary span", { hasText: "有待处理的提示，展开查看" }).waitFor();
  await page.locator(".watch-panel summary").click();
  await page.locator(".watch-panel .error-text", { hasText: "视频号值守状态暂时无法读取，请稍后重试；不能据此认定正在监控。" }).waitFor();
  failStatus = false;
  await page.evaluate(() => window.plumacastController.refresh(false));
  await page.locator(".watch-item .pill", { hasText: "本场已停止 · 等待下一场" }).waitFor();
  assert.equal(await page.locator(".watch-panel .error-text").count(), 0);
  // The panel stays open across redraws.
  assert.equal(await page.locator("#watch-panel").getAttribute("open"), "");
  await page.locator('.watch-form button[type="submit"]').click();
  await toast(page).filter({ hasText: "请填写主播昵称，并勾选主页自动操作说明" }).waitFor();
  assert.equal(backend.count("bind_wechat_watch"), 0);
  await page.locator('[data-input="watchName"]').fill("新主播");
  await page.locator('[data-action="watch-interval"]').selectOption("600");
  await page.locator('[data-action="watch-consent"]').check();
  await page.locator('.watch-form button[type="submit"]').click();
  await toast(page).filter({ hasText: "主页已绑定；点击“启用自动值守”才会开始检查" }).waitFor();
  assert.deepEqual(backend.calls.find((c) => c.cmd === "bind_wechat_watch").args, { consent: true, name: "新主播", roomId: null, intervalSeconds: 600 });
  // The panel stays open across the redraws.
  assert.equal(await page.locator("#watch-panel").getAttribute("open"), "");
  await context.close();
});

test("product records: login card, queue waits, history texts and the detail table", async () => {
  const s = snapshot({
    recordings: [recording("r9")],
  });
  s.product_feature = {
    ...s.product_feature,
    login_status: "logged_in",
    login_label: "已登录",
    login_message: "抖音登录有效",
    running_count: 1,
    observer_limit: 2,
    active_sessions: [
      { monitor_session_id: "m1", recording_id: "r8", room_id: "a", room_name: "主播a", status: "healthy", status_label: "记录中", current_promotion_id: "p1", current_title: "保温杯", current_file_path: "/录像/a.mp4", current_offset_ms: 3_723_000, event_count: 4, last_message_at: "2026-03-01T12:30:00Z", error_summary: "" },
    ],
    queued_sessions: [{ recording_id: "r7", room_id: "b", room_name: "主播b", manually_requested: true, status_label: "", wait_seconds: 3700 }],
    recent_recordings: [
      { recording_id: "r8", room_id: "a", room_name: "主播a", started_at: "2026-03-01T12:00:00Z", event_count: 4, export_excel_path: "", export_csv_path: "", status: "healthy", error_summary: "" },
      { recording_id: "r9", room_id: "a", room_name: "主播a", started_at: "2026-02-28T12:00:00Z", event_count: 2, export_excel_path: "/录像/r9.xlsx", export_csv_path: "/录像/r9.csv", status: "completed", error_summary: "" },
      { recording_id: "r6", room_id: "c", room_name: "主播c", started_at: "2026-02-27T12:00:00Z", event_count: 0, export_excel_path: "", export_csv_path: "", status: "completed", error_summary: "" },
    ],
  };
  const backend = recordingBackend({
    get_snapshot: () => structuredClone(s),
    get_product_events: [
      { event_utc: "2026-02-28T12:10:00Z", recording_file_path: "/录像/主播a_r9.mp4", offset_ms: 600_000, title: "", promotion_id: "prom-1" },
      { event_utc: "2026-02-28T12:20:00Z", recording_file_path: "", offset_ms: null, title: "雨伞", promotion_id: "prom-2" },
    ],
    reexport_product_events: { recording_id: "r9", event_count: 2, excel_path: "/录像/r9.xlsx", csv_path: "" },
    reveal_path: null,
    save_settings: (args) => args.settings,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "products");
  assert.deepEqual(await page.locator(".login-state + .row button").allTextContents(), ["检查状态", "重新登录", "退出并清除登录"]);
  assert.match(await page.locator(".product-session").textContent(), /保温杯[\s\S]*a\.mp4[\s\S]*01:02:03[\s\S]*4 次/);
  assert.match(await page.locator(".product-queue").textContent(), /1\. 主播b[\s\S]*已等待1小时1分钟，等待期间未采集商品[\s\S]*等待商品监控名额/);
  assert.match(await page.locator(".panel-head", { hasText: "运行" }).textContent(), /运行 1\/2 · 排队 1/);
  // The running session's recording is not history.
  assert.equal(await page.locator(".history-row").count(), 2);
  assert.match(await page.locator('.history-row[data-recording="r6"]').textContent(), /0 条讲解记录 · 未收到商品数据/);
  assert.ok(await page.locator('.history-row[data-recording="r6"] [data-action="product-reexport"]').isDisabled());
  await page.locator('.history-row[data-recording="r9"] [data-action="product-events"]').click();
  const cells = await page.locator(".product-table tbody tr").evaluateAll((trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  assert.deepEqual(cells.map((r) => [r[0], r[2], r[3], r[4]]), [
    ["1", "主播a_r9.mp4", "00:10:00", "prom-1"],
    ["2", "未定位", "未定位", "雨伞"],
  ]);
  assert.equal(await page.locator('[data-action="product-events"][data-recording="r9"]').textContent(), "收起");
  await shot(page, "view-products");
  await page.locator('.history-row[data-recording="r9"] [data-action="product-reexport"]').click();
  await toast(page).filter({ hasText: "已重新导出 2 条商品讲解记录" }).waitFor();
  await page.locator('.history-row[data-recording="r9"] [data-action="product-reveal"]').click();
  await page.locator('[data-action="product-limit"]').selectOption("3");
  await toast(page).filter({ hasText: "商品记录同时运行上限已设为 3 路，超出后自动排队" }).waitFor();
  const saved = backend.calls.find((c) => c.cmd === "save_settings").args.settings;
  assert.equal(saved.product_max_observers, 3);
  assert.deepEqual({ ...saved, product_max_observers: s.settings.product_max_observers }, s.settings);
  assert.deepEqual(backend.calls.find((c) => c.cmd === "reveal_path").args, { path: "/录像/r9.xlsx" });
  await context.close();
});

function reviewBackend(state, over = {}) {
  return recordingBackend({
    get_snapshot: () => snapshot({ recordings: [recording("r1")] }),
    review_config: { configured: true, provider: "本地离线识别", model: "Whisper Small · 多语言", mode: "CPU", threads: 4, options: { performance: "auto", prefer_gpu: true }, gpu_installed: false },
    list_review_recordings: { items: [recording("r1")], total: 1 },
    get_review_recording: recording("r1"),
    list_review_jobs: () => ({ items: state.jobs.map((j) => ({ ...j })), total: state.jobs.length }),
    review_runtime: () => state.runtime,
    get_review_segments: { items: [{ sequence: 1, start_ms: 1000, end_ms: 4000, text: "大家好，欢迎来到直播间" }, { sequence: 2, start_ms: 65_000, end_ms: 70_000, text: "今天介绍保温杯" }], total: 2 },
    select_review_media: null,
    clear_review_media: null,
    ...over,
  });
}

test("review: the worker's badge says ready, test model or missing with why and what to do", async () => {
  const ready = { configured: true, test_model: false, reason: "", remedy: "" };
  const cases = [
    { config: ready, badge: "识别就绪", submit: true, error: null },
    { config: { ...ready, test_model: true }, badge: "测试模型：识别结果无意义", submit: true, error: null },
    {
      config: { configured: false, test_model: false, reason: "未安装语音模型", remedy: "构建时用 -DVOCALIS_MODEL=模型文件 指定 ggml-small-q5_1.bin（见 README），重新安装或打包后即可识别" },
      badge: "识别组件缺失",
      submit: false,
      error: "未安装语音模型：构建时用 -DVOCALIS_MODEL=模型文件 指定 ggml-small-q5_1.bin（见 README），重新安装或打包后即可识别。",
    },
    { config: { configured: false, reason: "缺少侧车程序：vocalis", remedy: "请重新安装完整版" }, badge: "识别组件缺失", submit: false, error: "缺少侧车程序：vocalis：请重新安装完整版。" },
    // An older backend without the reason.
    { config: { configured: false }, badge: "识别组件缺失", submit: false, error: "识别组件不完整，请重新安装完整版。" },
  ];
  for (const c of cases) {
    const state = { jobs: [], runtime: null };
    const config = { provider: "本地离线识别", model: "Whisper Small · 多语言", mode: "CPU", threads: 4, options: { performance: "auto", prefer_gpu: true }, gpu_installed: false, ...c.config };
    const backend = reviewBackend(state, { review_config: config });
    const { page, context } = await openPage(chromium.browser, backend);
    await page.locator(".shell").waitFor();
    await go(page, "review");
    const pill = page.locator(".review-form .panel-head .pill");
    await pill.filter({ hasText: c.badge }).waitFor();
    assert.equal(await pill.textContent(), c.badge, c.badge);
    if (!c.submit) assert.equal(await page.locator('[data-action="review-submit"]').isEnabled(), false, c.badge);
    const error = page.locator(".review-form .error-text");
    if (c.error === null) assert.equal(await error.count(), 0, c.badge);
    else assert.equal(await error.textContent(), c.error);
    await context.close();
  }
});

test("review: polls at most once per 5 s while a job runs, tells when it completes, then stops polling", async () => {
  const state = {
    jobs: [job("j1", { status: "running", processed_ms: 1_800_000 })],
    runtime: { job_id: "j1", elapsed_ms: 600_000, processed_ms: 1_800_000, total_ms: 3_600_000, backend: "cpu", threads: 4, fallback: false },
  };
  const backend = reviewBackend(state);
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "review");
  await page.locator(".review-progress .runtime-line", { hasText: "已用 00:10:00 · 约 3.0 倍速 · 预计剩余 00:10:00" }).waitFor();
  assert.match(await page.locator(".review-progress h3").textContent(), /正在生成简体逐字稿 50%/);
  assert.equal(await page.locator('[data-action="review-submit"]').textContent(), "加入识别队列");
  await sleep(11_500);
  const times = backend.calls.filter((c) => c.cmd === "review_runtime").map((c) => c.at);
  assert.ok(times.length >= 2 && times.length <= 3, `${times.length} runtime reads`);
  for (let i = 1; i < times.length; i += 1) assert.ok(times[i] - times[i - 1] >= 4900, `gap ${times[i] - times[i - 1]}`);
  // Quiet refreshes never redraw the panel, but the poll redraws its parts.
  state.jobs = [job("j1")];
  state.runtime = null;
  await toast(page).filter({ hasText: "逐字稿生成完成，可查看并导出简体文字" }).waitFor({ timeout: 8000 });
  assert.match(await page.locator("#review-progress").textContent(), /生成完成，可查看并导出简体逐字稿/);
  const reads = backend.count("review_runtime");
  await sleep(6000);
  assert.equal(backend.count("review_runtime"), reads, "nothing runs, nothing is polled");
  await context.close();
});

test("review: the list of the chosen recording says it is that recording's when another has the transcript", async () => {
  // The running job belongs to r2; the list is r1's.
  const state = { jobs: [job("j9", { recording_id: "r2", status: "running", processed_ms: 60_000 })], runtime: null };
  const backend = reviewBackend(state, {
    list_review_jobs: (args) => {
      const items = state.jobs.filter((j) => !args.recordingId || j.recording_id === args.recordingId);
      return { items, total: items.length };
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "review");
  const empty = page.locator(".review-history .empty");
  await empty.waitFor();
  assert.equal(await empty.locator("h3").textContent(), "这场录像暂无逐字稿");
  assert.equal(await empty.locator("p").textContent(), "其他场次已有逐字稿，在上方选择该场次查看");
  await context.close();
});

test("review: a selected job binds a fresh media session, and leaving the view releases it", async () => {
  const state = { jobs: [job("j1"), job("j2", { status: "failed", error: "识别失败" })], runtime: null };
  const backend = reviewBackend(state, {
    select_review_media: (args) => `http://127.0.0.1:45123/review-media/${args.jobId}?session=${args.session}`,
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  // From the files view: the review button carries the recording.
  await go(page, "recordings");
  await page.locator('.recording-row[data-recording="r1"] [data-action="recording-review"]').click();
  // The assistant notice comes first and then goes on to the recording.
  await page.locator('[data-action="accept-notice"]').click();
  await page.locator(".job-row").first().waitFor();
  assert.deepEqual(backend.calls.find((c) => c.cmd === "get_review_recording").args, { recordingId: "r1" });
  assert.deepEqual(backend.calls.filter((c) => c.cmd === "list_review_jobs").map((c) => c.args), [
    { offset: 0, recordingId: "" },
    { offset: 0, recordingId: "r1" },
  ]);
  await page.locator('.job-row[data-job="j1"]').click();
  await page.locator("#review-player").waitFor();
  const select = backend.calls.find((c) => c.cmd === "select_review_media").args;
  assert.equal(select.jobId, "j1");
  assert.match(select.session, UUID);
  assert.equal(await page.locator("#review-player").getAttribute("src"), `http://127.0.0.1:45123/review-media/j1?session=${select.session}`);
  assert.equal(await page.locator("#review-player").evaluate((v) => v.tagName + v.muted), "VIDEOtrue");
  assert.deepEqual(await page.locator(".segment-text").allTextContents(), ["大家好，欢迎来到直播间", "今天介绍保温杯"]);
  assert.deepEqual(await page.locator(".segment .time").allTextContents(), ["00:00:01", "00:01:05"]);
  await shot(page, "view-review");
  // Choosing another job releases the old session first.
  await page.locator('.job-row[data-job="j2"]').click();
  await page.locator(".review-detail .error-text", { hasText: "识别失败" }).waitFor();
  assert.ok(backend.calls.some((c) => c.cmd === "clear_review_media" && c.args.session === select.session));
  assert.equal(backend.count("select_review_media"), 1, "a failed job has no media");
  const second = backend.calls.filter((c) => c.cmd === "get_review_segments").length;
  assert.ok(second >= 2);
  await page.locator('.job-row[data-job="j1"]').click();
  await page.locator("#review-player").waitFor();
  const third = backend.calls.filter((c) => c.cmd === "select_review_media")[1].args.session;
  assert.notEqual(third, select.session);
  await page.locator('.nav-item[data-view="logs"]').click();
  await page.locator(".log-summary").waitFor();
  const clears = backend.calls.filter((c) => c.cmd === "clear_review_media").map((c) => c.args.session);
  assert.equal(clears.at(-1), third);
  await context.close();
});

test("review: leaving while the media is being bound releases the session that bind created", async () => {
  const state = { jobs: [job("j1")], runtime: null };
  const backend = reviewBackend(state, {
    select_review_media: async () => {
      await sleep(800);
      return null;
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "review");
  await page.locator('.job-row[data-job="j1"]').click();
  await sleep(200);
  const session = backend.calls.find((c) => c.cmd === "select_review_media").args.session;
  await page.locator('.nav-item[data-view="rooms"]').click();
  await sleep(1200);
  const released = backend.calls.filter((c) => c.cmd === "clear_review_media" && c.args.session === session);
  assert.ok(released.length >= 1, "the session was released");
  const lastSelect = backend.calls.findLastIndex((c) => c.cmd === "select_review_media");
  const lastClear = backend.calls.findLastIndex((c) => c.cmd === "clear_review_media" && c.args.session === session);
  assert.ok(lastClear > lastSelect, "released after the bind answered");
  assert.equal(await page.locator("#review-player").count(), 0);
  await context.close();
});

function loginBackend(statuses, over = {}) {
  return recordingBackend({
    get_snapshot: () => snapshot({ rooms: [room("a"), room("k", { platform: "kuaishou", source: "https://live.kuaishou.com/u/abc" })] }),
    kuaishou_fetch_statuses: [],
    tiktok_login_status: () => statuses.tiktok,
    kuaishou_verification_status: () => statuses.kuaishou,
    taobao_login_status: () => statuses.taobao,
    bigo_login_status: () => statuses.bigo,
    ...over,
  });
}

const statusTimes = (backend, cmd) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.at);

test("login panels: TikTok stays silent with a closed window; polls every 5 s while it is open; silent when left", async () => {
  const statuses = { tiktok: { status: "logged_out", label: "未登录（可选）", message: "公开直播匿名检测", saved_at: "", window_open: false } };
  const backend = loginBackend(statuses, {
    open_tiktok_login: () => ({ ...statuses.tiktok, message: "官方窗口已打开，请完成登录" }),
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "tiktok-login");
  await page.locator(".login-panel h2", { hasText: "TikTok 官方登录" }).waitFor();
  await shot(page, "view-tiktok-login");
  await sleep(6500);
  assert.equal(backend.count("tiktok_login_status"), 1, "only the read on entering");
  // Opening the official window answers with window_open; polling begins.
  const questions = acceptDialogs(page);
  statuses.tiktok = { ...statuses.tiktok, window_open: true };
  await page.locator('[data-input="loginSource"]').fill("  https://www.tiktok.com/@someone/live  ");
  await page.locator('[data-action="login-open"]').click();
  await toast(page).filter({ hasText: "官方窗口已打开" }).waitFor();
  assert.deepEqual(questions, ["打开 TK 官方窗口，由您完成登录或验证；会话仅在本机加密保存。是否继续？"]);
  assert.deepEqual(backend.calls.find((c) => c.cmd === "open_tiktok_login").args, { consent: true, source: "https://www.tiktok.com/@someone/live" });
  // The 2-second timer meets the 5-second spacing every third tick.
  await sleep(14_000);
  const times = statusTimes(backend, "tiktok_login_status");
  assert.ok(times.length >= 3 && times.length <= 4, `${times.length} reads`);
  for (let i = 2; i < times.length; i += 1) assert.ok(times[i] - times[i - 1] >= 4900, `gap ${times[i] - times[i - 1]}`);
  assert.equal(await page.locator('[data-action="login-open"]').textContent(), "重新打开 TK 登录");
  await go(page, "rooms");
  const left = backend.count("tiktok_login_status");
  await sleep(5500);
  assert.equal(backend.count("tiktok_login_status"), left);
  await context.close();
});

test("login panels: Kuaishou polls every 5 s whatever its state and redraws only on a change", async () => {
  const statuses = { kuaishou: { status: "idle", label: "未启用（可选）", message: "匿名获取", saved_at: "", window_open: false, source: "" } };
  const backend = loginBackend(statuses);
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "kuaishou-verification");
  await page.locator(".login-panel h2", { hasText: "快手官方登录" }).waitFor();
  // The first Kuaishou room is preselected as the target.
  assert.equal(await page.locator('[data-input="loginSource"]').inputValue(), "https://live.kuaishou.com/u/abc");
  await shot(page, "view-kuaishou-verification");
  await page.evaluate(() => (document.querySelector(".login-panel").dataset.marker = "old"));
  await sleep(10_800);
  const times = statusTimes(backend, "kuaishou_verification_status");
  assert.ok(times.length >= 2 && times.length <= 3, `${times.length} reads`);
  for (let i = 1; i < times.length; i += 1) assert.ok(times[i] - times[i - 1] >= 4900, `gap ${times[i] - times[i - 1]}`);
  assert.equal(await page.evaluate(() => document.querySelector(".login-panel").dataset.marker), "old", "unchanged answers draw nothing");
  statuses.kuaishou = { ...statuses.kuaishou, status: "ready", label: "已启用", message: "会话已启用" };
  await page.locator(".login-state b", { hasText: "已启用" }).waitFor({ timeout: 7000 });
  assert.equal(await page.evaluate(() => document.querySelector(".login-panel").dataset.marker), undefined);
  await context.close();
});

test("login panels: BIGO polls every 4 s while pending and greets the ready state; Taobao asks for an address", async () => {
  const statuses = {
    bigo: { status: "pending", label: "等待登录", message: "请在官方窗口完成登录", saved_at: "", window_open: true },
    taobao: { status: "idle", label: "未启用（可选）", message: "匿名录制", saved_at: "", window_open: false, source: "" },
  };
  const backend = loginBackend(statuses, { open_taobao_login: null });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  await go(page, "bigo-login");
  await page.locator(".login-panel h2", { hasText: "BIGO 官方登录" }).waitFor();
  assert.equal(await page.locator('[data-action="login-open"]').textContent(), "返回 BIGO 登录窗口");
  await shot(page, "view-bigo-login");
  await sleep(8600);
  const times = statusTimes(backend, "bigo_login_status");
  assert.ok(times.length >= 2 && times.length <= 3, `${times.length} reads`);
  for (let i = 1; i < times.length; i += 1) assert.ok(times[i] - times[i - 1] >= 3900, `gap ${times[i] - times[i - 1]}`);
  statuses.bigo = { ...statuses.bigo, status: "ready", label: "已登录", window_open: false };
  await toast(page).filter({ hasText: "BIGO登录成功，已自动启用" }).waitFor({ timeout: 6000 });
  const ready = backend.count("bigo_login_status");
  await sleep(4500);
  assert.equal(backend.count("bigo_login_status"), ready, "ready with a closed window is not polled");
  await go(page, "taobao-login");
  await page.locator(".login-panel h2", { hasText: "淘宝官方登录" }).waitFor();
  await shot(page, "view-taobao-login");
  await page.locator('[data-action="login-open"]').click();
  await toast(page).filter({ hasText: "请先填写或选择淘宝网页直播间地址" }).waitFor();
  assert.equal(backend.count("open_taobao_login"), 0);
  await context.close();
});

test("login panels: leaving while an action runs drops its answer", async () => {
  const statuses = { kuaishou: { status: "idle", label: "未启用（可选）", message: "匿名获取", saved_at: "", window_open: false, source: "" } };
  const backend = loginBackend(statuses, {
    open_kuaishou_verification: async () => {
      await sleep(800);
      return { status: "ready", label: "已启用", message: "快手会话已启用", saved_at: "", window_open: false, source: "" };
    },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  const questions = acceptDialogs(page);
  await page.locator(".shell").waitFor();
  await go(page, "kuaishou-verification");
  await page.locator('[data-action="login-open"]:not([disabled])').waitFor();
  await page.locator('[data-action="login-open"]').click();
  await sleep(100);
  assert.deepEqual(questions, ["打开快手官方窗口，由您完成登录或验证；成功后自动在本机保存并启用。是否继续？"]);
  assert.deepEqual(backend.calls.find((c) => c.cmd === "open_kuaishou_verification").args, { source: "https://live.kuaishou.com/u/abc", login: true, consent: true });
  await go(page, "rooms");
  await sleep(1200);
  const panel = await page.evaluate(() => {
    const p = window.plumacastController.loginPanel("kuaishou-verification");
    return { label: p.status.label, busy: p.busy };
  });
  assert.deepEqual(panel, { label: "未启用（可选）", busy: false });
  assert.notEqual(await page.evaluate(() => document.getElementById("toast")?.textContent ?? ""), "快手会话已启用");
  await context.close();
});

test("page text is never markup: a hostile product title stays text in the product view, review and event log", async () => {
  const hostile = `<img src=x onerror="window.__ran=(window.__ran||0)+1">`;
  const s = snapshot({
    recordings: [recording("r1")],
    event_logs: [
      { id: 1, timestamp: "2026-03-01T12:00:00Z", level: "info", event: "product_switch", room_id: "a", room_name: hostile, message: `讲解商品：${hostile}`, details: hostile },
    ],
  });
  s.product_feature = {
    ...s.product_feature,
    login_status: "logged_in",
    running_count: 1,
    observer_limit: 2,
    active_sessions: [
      { monitor_session_id: "m1", recording_id: "r8", room_id: "a", room_name: hostile, status: "healthy", status_label: hostile, current_promotion_id: "p1", current_title: hostile, current_file_path: "/录像/a.mp4", current_offset_ms: 1000, event_count: 1, last_message_at: "", error_summary: hostile },
    ],
    recent_recordings: [
      { recording_id: "r1", room_id: "a", room_name: hostile, started_at: "2026-02-28T12:00:00Z", event_count: 1, export_excel_path: "", export_csv_path: "", status: "completed", error_summary: hostile },
    ],
  };
  const event = { event_utc: "2026-02-28T12:10:00Z", recording_file_path: "/录像/主播a_r1.mp4", offset_ms: 600_000, title: hostile, promotion_id: hostile };
  const backend = reviewBackend({ jobs: [], runtime: { active: false } }, {
    get_snapshot: () => structuredClone(s),
    get_product_events: [event],
    get_review_product_events: { items: [event], total: 1 },
  });
  const { page, context } = await openPage(chromium.browser, backend);
  await page.locator(".shell").waitFor();
  const imagesIn = (selector) => page.locator(`${selector} img`).count();
  // The detector works: markup put in on purpose does run its handler.
  await page.evaluate((h) => {
    const probe = document.createElement("div");
    probe.id = "probe";
    probe.innerHTML = h;
    document.body.append(probe);
  }, hostile);
  await page.waitForFunction(() => window.__ran === 1, null, { timeout: 10_000 });
  await page.evaluate(() => {
    document.getElementById("probe").remove();
    window.__ran = 0;
  });

  await go(page, "products");
  await page.locator('.history-row[data-recording="r1"] [data-action="product-events"]').click();
  await page.locator(".product-table tbody tr").waitFor();
  for (const where of [".product-session", ".product-table", ".history-row"]) assert.equal(await imagesIn(where), 0, where);
  assert.match(await page.locator(".product-session").textContent(), /<img src=x onerror=/);
  assert.equal(await page.locator(".product-table tbody td").nth(4).textContent(), hostile);

  await go(page, "logs");
  assert.equal(await imagesIn(".event-list"), 0);
  assert.equal(await page.locator(".event-text > span").textContent(), `${hostile} · 讲解商品：${hostile}`);
  assert.equal(await page.locator(".event-text small").textContent(), hostile);

  await go(page, "review", "r1");
  await page.locator('[data-action="review-tab"][data-tab="products"]').click();
  await page.locator(".review-products .product-row").waitFor();
  assert.equal(await imagesIn(".review-products"), 0);
  assert.equal(await page.locator(".review-products .product-row strong").textContent(), hostile);

  // Long enough for an image error to have fired had any been made.
  await sleep(500);
  assert.equal(await page.evaluate(() => window.__ran), 0);
  await context.close();
});

test("review: the GPU panel offers a component only in a build that has one", async () => {
  const cases = [
    { offered: false, text: "此版本未提供显卡组件，逐字稿使用处理器识别", buttons: 0 },
    { offered: true, text: "组件约439 MB，下载后选择 ZIP 包安装。", buttons: 2 },
  ];
  for (const c of cases) {
    const state = { jobs: [job("j1")], runtime: null };
    const backend = reviewBackend(state, {
      review_config: { configured: true, provider: "本地离线识别", model: "Whisper Small · 多语言", mode: "CPU", threads: 4, options: { performance: "auto", prefer_gpu: true }, gpu_installed: false, gpu_offered: c.offered },
    });
    const { page, context } = await openPage(chromium.browser, backend);
    await page.locator(".shell").waitFor();
    await go(page, "review");
    const gpu = page.locator("details.gpu");
    await gpu.locator("summary").click();
    await gpu.getByText(c.text).waitFor();
    assert.equal(await gpu.locator('[data-action="review-gpu-download"], [data-action="review-gpu-install"]').count(), c.buttons, `offered ${c.offered}`);
    assert.equal(/NVIDIA/.test(await gpu.innerText()), c.offered, `offered ${c.offered}`);
    await context.close();
  }
});
