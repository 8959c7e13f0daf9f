// Pure rules of the files, log, capture, product, transcript and login views.
import { test } from "node:test";
import assert from "node:assert/strict";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);

test("event labels: listed codes, shared labels, unknown codes as they are", () => {
  const cases = [
    ["startup", "守护启动"],
    ["detect_pending", "检测暂缓"],
    ["bigo_fetch", "BIGO获取来源"],
    ["douyin_timestamp_recovery_limit", "抖音恢复暂停"],
    ["media_timestamp_recovery", "时间轴保护"],
    ["media_timestamp_recovery_disabled", "时间轴保护"],
    ["health_stream_offline", "健康确认"],
    ["disk_stop", "磁盘预警"],
    ["monitor_stop", "自动值守"],
    ["settings_saved", "设置保存"],
    ["ui_process_failed", "界面进程异常"],
    ["reconnect_resolve_start", "重新取源"],
    ["a_code_not_yet_written", "a_code_not_yet_written"],
    ["", ""],
    // names of the object prototype are codes like any other
    ["constructor", "constructor"],
    ["toString", "toString"],
    ["__proto__", "__proto__"],
  ];
  for (const [code, label] of cases) assert.equal(lib.eventLabel(code), label, code);
  // Every label is a short Chinese word, none a code left as its own label.
  for (const [code, label] of Object.entries(lib.EVENT_LABELS)) {
    assert.match(label, /[\u4e00-\u9fff]/, code);
    assert.ok(label.length <= 10, `${code}: ${label}`);
  }
});

test("transcript progress: percent, title, speed and remaining time", () => {
  const job = (over) => ({ id: "j", status: "running", processed_ms: 0, total_ms: 0, segment_count: 0, ...over });
  const rt = (over) => ({ job_id: "j", elapsed_ms: 0, processed_ms: 0, total_ms: 0, backend: "cpu", fallback: false, ...over });
  const progress = [
    // [job, percent, title]
    [job({ status: "completed" }), 100, "生成完成，可查看并导出简体逐字稿"],
    [job({ status: "queued", total_ms: 10 }), 0, "排队中，等待前一任务释放识别资源"],
    [job({ status: "failed" }), null, "生成失败"],
    [job({ status: "weird" }), null, "状态异常"],
    [job({}), null, "正在准备模型、识别首段，请稍候"],
    [job({ processed_ms: 999, total_ms: 1000 }), 99, "正在完成最后阶段，请稍候"],
    [job({ processed_ms: 1000, total_ms: 1000 }), 99, "正在完成最后阶段，请稍候"],
    [job({ processed_ms: 500, total_ms: 1000 }), 50, "正在生成简体逐字稿"],
  ];
  for (const [j, percent, title] of progress) {
    assert.equal(lib.reviewPercent(j), percent, JSON.stringify(j));
    assert.equal(lib.reviewProgressTitle(j), title, JSON.stringify(j));
  }
  const lines = [
    [job({}), rt({ total_ms: 3_600_000, processed_ms: 1_800_000, elapsed_ms: 600_000 }), "已用 00:10:00 · 约 3.0 倍速 · 预计剩余 00:10:00"],
    [job({}), rt({ total_ms: 3_600_000, processed_ms: 60_000, elapsed_ms: 120_000, backend: "cuda" }), "已用 00:02:00 · 显卡加速 · 约 0.50 倍速 · 预计剩余 01:58:00"],
    [job({}), rt({ total_ms: 0, processed_ms: 90_000, elapsed_ms: 30_000, fallback: true }), "已用 00:00:30 · 已切换兼容识别 · 约 3.0 倍速 · 正在估算剩余时间"],
    // under a minute processed: no speed yet
    [job({}), rt({ total_ms: 3_600_000, processed_ms: 59_999, elapsed_ms: 30_000 }), "已用 00:00:30"],
    // the runtime of another job, or nothing elapsed, gives no line
    [job({}), rt({ job_id: "other", elapsed_ms: 5000 }), ""],
    [job({}), rt({ elapsed_ms: 0 }), ""],
    [job({}), null, ""],
    // a finished job shows the time used only
    [job({ status: "completed" }), rt({ total_ms: 100_000, processed_ms: 90_000, elapsed_ms: 30_000 }), "已用 00:00:30"],
  ];
  for (const [j, r, line] of lines) assert.equal(lib.reviewRuntimeLine(j, r), line, JSON.stringify(r));
  assert.equal(lib.reviewProcessedLine({ processed_ms: 61_000, total_ms: 3_600_000, segment_count: 12 }), "已处理 00:01:01 / 总时长 01:00:00 · 12 段");
  assert.equal(lib.reviewProcessedLine({ processed_ms: 0, total_ms: 0, segment_count: 0 }), "已处理 00:00:00");
});

test("transcript file choices skip unsafe, unknown, repeated and unfinished files", () => {
  const rec = (id, over) => ({ id, room_id: "r", room_name: "主播", status: "完成", started_at: "2026-01-01T00:00:00Z", ended_at: "2026-01-01T01:00:00Z", platform: "douyin", file_path: `/v/${id}.mp4`, parts: [], ...over });
  const choices = lib.reviewFileChoices(
    [
      rec("a", { parts: ["/v/a_001.ts", "/v/a%20b.mp4", "/v/a_002.TS", "/v/a.txt", "/v/a_001.ts", "/v/a_003.MP3"] }),
      rec("b", { ended_at: null }),
      rec("c", { status: "校验中" }),
      rec("d", {}),
    ],
    0,
  );
  assert.deepEqual(
    choices.map((c) => [c.key, c.path, c.sequence]),
    [
      ["a:0", "/v/a_001.ts", 1],
      ["a:2", "/v/a_002.TS", 3],
      ["a:5", "/v/a_003.MP3", 6],
      ["d:0", "/v/d.mp4", 1],
    ],
  );
  const many = rec("m", { parts: Array.from({ length: 450 }, (_, i) => `/v/m_${i}.flv`) });
  assert.equal(lib.reviewFileChoices([many], 0).length, 200);
  assert.equal(lib.reviewFileChoices([many], 400).length, 50);
  assert.equal(lib.reviewFileChoices([many], 400)[0].path, "/v/m_400.flv");
});

test("product queue waits and history status texts", () => {
  const waits = [
    [0, "等待期间尚未采集商品"],
    [59, "等待期间尚未采集商品"],
    [60, "已等待1分钟，等待期间未采集商品"],
    [3599, "已等待59分钟，等待期间未采集商品"],
    [3600, "已等待1小时0分钟，等待期间未采集商品"],
    [3700, "已等待1小时1分钟，等待期间未采集商品"],
    [90_061, "已等待25小时1分钟，等待期间未采集商品"],
  ];
  for (const [s, text] of waits) assert.equal(lib.productWaitText(s), text, String(s));
  const statuses = [
    ["completed", 0, "未收到商品数据"],
    ["no_events", 0, "未收到商品数据"],
    ["completed", 3, "已完成"],
    ["reconnecting", 2, "重连中 · 记录可能不完整"],
    ["export_failed", 0, "导出失败 · 未收到商品数据"],
    ["something_new", 1, "已结束"],
    ["something_new", 0, "已结束 · 未收到商品数据"],
  ];
  for (const [status, n, text] of statuses) assert.equal(lib.productHistoryStatus(status, n), text, `${status} ${n}`);
});

test("watch state texts, summary and card info", () => {
  const item = (over) => ({ bound: true, state: "waiting", ...over });
  const recording = (over) => ({ finishing_status: "", has_written_media: true, size_bytes: 100, ...over });
  const cases = [
    [{ item: item(), enabled: true, active: recording({ finishing_status: "校验中" }) }, "校验中"],
    [{ item: item(), enabled: true, active: recording() }, "正在录制"],
    [{ item: item(), enabled: true, active: recording({ size_bytes: 0 }) }, "正在连接录像 · 尚未确认写入"],
    [{ item: item(), enabled: true, active: recording({ has_written_media: false }) }, "正在连接录像 · 尚未确认写入"],
    [{ item: item(), enabled: true, stoppedForThisLive: true }, "本场已停止 · 等待下一场"],
    [{ item: item(), enabled: true }, "自动值守 · 等待开播"],
    [{ item: item({ state: "live" }), enabled: true }, "已开播 · 等待录像写入"],
    [{ item: item({ state: "needs_attention" }), enabled: true }, "自动值守 · 状态确认中"],
    [{ item: item(), enabled: false }, "后续值守已暂停"],
    [{ item: item({ bound: false, state: "needs_attention" }), enabled: true }, "值守已暂停 · 需要处理"],
    [{ item: item({ bound: false, state: "unbound" }), enabled: false }, "需要绑定主页 · 尚未监控"],
  ];
  for (const [input, text] of cases) assert.equal(lib.watchStateText(input), text, JSON.stringify(input));

  assert.equal(lib.watchSummary([], "", ""), "需要自动检查开播时再展开设置");
  assert.equal(lib.watchSummary([item(), item()], "", ""), "已有2个值守任务，展开查看");
  assert.equal(lib.watchSummary([item(), item({ bound: false })], "", ""), "有待处理的提示，展开查看");
  assert.equal(lib.watchSummary([item({ state: "needs_attention" })], "", ""), "有待处理的提示，展开查看");
  assert.equal(lib.watchSummary([], "", "视频号值守状态暂时无法读取"), "有待处理的提示，展开查看");

  const base = { enabled: true, detail: "绑定说明" };
  assert.deepEqual(lib.watchCardInfo({ ...base, item: item(), lastError: "安全复核未通过" }), { label: "自动值守 · 等待复核", detail: "安全复核未通过", notice: "" });
  assert.equal(lib.watchCardInfo({ ...base, item: item(), active: recording(), lastError: "安全复核" }).label, "正在录制");
  assert.deepEqual(lib.watchCardInfo({ ...base, item: item({ bound: false, state: "unbound" }), lastError: "" }), {
    label: "需要绑定主页 · 尚未监控",
    detail: "绑定说明",
    notice: "绑定说明",
  });
  const fallback = lib.defaultWatchItem({ id: "w", name: "主播", auto_record: true });
  assert.deepEqual([fallback.interval_seconds, fallback.enabled, fallback.bound, fallback.state], [180, true, false, "unbound"]);
  assert.equal(lib.watchIntervalLine({ interval_seconds: 300, last_checked_at: "" }, String), "每5分钟检查 · 尚未完成开播检查");
  assert.equal(lib.watchIntervalLine({ interval_seconds: 90, last_checked_at: "t" }, () => "08:00"), "每2分钟检查 · 最近检查 08:00");
});

test("login panels poll only in their states and at their cadence", () => {
  const cases = [
    // [platform, status, lastPoll, now, due]
    ["tiktok", { status: "logged_out", window_open: false }, 0, 60_000, false],
    ["tiktok", { status: "ready", window_open: false }, 0, 60_000, false],
    ["tiktok", { status: "logged_out", window_open: true }, 0, 4_999, false],
    ["tiktok", { status: "logged_out", window_open: true }, 0, 5_000, true],
    ["tiktok", { status: "checking" }, 0, 5_000, true],
    ["tiktok", { status: "clearing" }, 0, 5_000, true],
    ["kuaishou", { status: "idle" }, 0, 4_999, false],
    ["kuaishou", { status: "idle" }, 0, 5_000, true],
    ["taobao", { status: "ready" }, 1_000, 6_000, true],
    ["bigo", { status: "logged_out" }, 0, 60_000, false],
    ["bigo", { status: "pending" }, 0, 3_999, false],
    ["bigo", { status: "pending" }, 0, 4_000, true],
    ["bigo", { status: "ready", window_open: true }, 0, 4_000, true],
    ["bigo", { status: "clearing" }, 0, 4_000, true],
    ["other", { status: "pending" }, 0, 60_000, false],
  ];
  for (const [platform, status, last, now, due] of cases) assert.equal(lib.loginPollDue(platform, status, last, now), due, `${platform} ${JSON.stringify(status)} ${now}`);
});

test("files view looks, shown file, player address", () => {
  for (const [status, look] of [["完成", "success"], ["失败", "error"], ["转码中", "working"], ["校验中", "working"], ["排队中", "queued"]]) {
    assert.equal(lib.transcodeLook(status), look, status);
  }
  const integrity = [
    ["播放抽检通过（兼容转换未完成）", "checking"],
    ["结构完整，播放抽检通过", "ok"],
    ["完整", "ok"],
    ["修复成功", "ok"],
    ["检测中", "checking"],
    ["待检测", "checking"],
    ["完整性异常", "bad"],
    ["修复失败，已保留原片", "bad"],
  ];
  for (const [text, look] of integrity) assert.equal(lib.integrityLook(text), look, text);
  // The words come from the backend's vocabulary.
  for (const w of lib.ACTIVE_RECORDING_STATUSES) assert.ok(lib.VOCABULARY.recording_statuses.includes(w), w);
  assert.ok(!lib.isActiveRecordingStatus("完成"));
  for (const w of ["完成", "失败"]) assert.ok(lib.VOCABULARY.transcode_statuses.includes(w), w);
  assert.equal(lib.shownFile({ parts: ["/a/1.ts", "/a/2.ts"], file_path: "/a/x.ts" }), "/a/1.ts");
  assert.equal(lib.shownFile({ parts: [], file_path: "/a/x.ts" }), "/a/x.ts");
  assert.equal(lib.isMp3("/a/B.MP3"), true);
  assert.equal(lib.isMp3("/a/b.mp3.mp4"), false);
  assert.equal(lib.transcodeToast(3, false), "已加入 3 个转码任务");
  assert.equal(lib.transcodeToast(1, true), "已加入 1 个转码任务，校验成功后删除源文件");
  // A backup import says which settings and room folders it changed.
  const imported = { imported_rooms: 2, updated_rooms: 1, automatic_backup_path: "/b.json" };
  for (const [changed, dirs, text] of [
    [[], [], "导入完成：新增 2，更新 1"],
    [undefined, undefined, "导入完成：新增 2，更新 1"],
    [["proxy", "webhook_enabled", "webhook_url", "autostart_enabled", "fallback_record_dir", "quality", "max_hours"], ["/etc/cron.d", "/录像/甲"],
      "导入完成：新增 2，更新 1；已更改：备用录制目录、代理、Webhook 通知、开机自动启动、其他 2 项设置；主播专属目录：/etc/cron.d、/录像/甲"],
    [["record_dir"], [], "导入完成：新增 2，更新 1；已更改：录制目录"],
  ]) {
    assert.equal(lib.importBackupToast({ ...imported, changed_settings: changed, room_record_dirs: dirs }), text);
  }
  // The address the backend answers wins; the session is added when it lacks one.
  assert.equal(lib.reviewMediaUrl("http://127.0.0.1:4711/review-media/j1?session=s1", "j1", "s1"), "http://127.0.0.1:4711/review-media/j1?session=s1");
  assert.equal(lib.reviewMediaUrl("http://127.0.0.1:4711/review-media/j1", "j1", "s 1"), "http://127.0.0.1:4711/review-media/j1?session=s%201");
  assert.equal(lib.reviewMediaUrl(null, "j/1", "s1"), "review-media://localhost/j%2F1?session=s1");
});
