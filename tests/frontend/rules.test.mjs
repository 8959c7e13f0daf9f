// The page's pure rules, case tables from the room card and form behaviour.
import { test } from "node:test";
import assert from "node:assert/strict";

const lib = await import(process.env.PLUMACAST_FRONTEND_LIB);
const settings = lib.defaultSettings();

function room(over = {}) {
  return {
    id: "r1", name: "主播", source: "https://live.example.com/1", platform: "huya", status: "未检测", auto_record: true,
    quality: "OD", record_format: "mp4", group_name: "", tags: [], record_dir: "", segment_mode: "inherit",
    segment_seconds: 0, max_duration_mode: "inherit", max_recording_seconds: 0, duration_limit_reached: false,
    notification_mode: "inherit", notification_events: [], template_id: "", avatar_url: "", cover_url: "",
    watch_schedule_enabled: false, watch_start_time: "00:00", watch_end_time: "00:00", watch_days: [1, 2, 3, 4, 5, 6, 7],
    product_tracking_mode: "off", stable_account_id: "", last_live_page_url: "", last_error: "", last_checked_at: "",
    created_at: "", ...over,
  };
}
function active(over = {}) {
  return {
    recording_id: "x", room_id: "r1", room_name: "主播", output: "", started_at: "2026-01-01T00:00:00Z", finishing_status: "",
    pid: 1, size_bytes: 0, has_written_media: false, bitrate_bps: 0, disconnect_count: 0, predicted_required_bytes: 0,
    segment_enabled: false, segment_seconds: 0, max_recording_seconds: 0, recorded_seconds: 0, media_recorded_seconds: 0,
    health_status: "healthy", health_label: "录制正常", stall_recovery_count: 0, ...over,
  };
}
const monitor = (over = {}) => ({ room_id: "r1", failure_count: 0, retry_seconds: 0, checking: false, stopped_for_this_live: false, stopped_reason: "", ...over });

test("pill text, colour, detail and notice", () => {
  const cases = [
    // [what, input, pill, colour]
    ["douyin offline automatic", { room: room({ platform: "douyin", status: "未开播" }) }, "自动值守 · 等待开播", "monitoring"],
    ["other offline automatic", { room: room({ status: "未开播" }) }, "等待开播", "waiting"],
    ["failure count 2", { room: room({ status: "检测失败" }), monitor: monitor({ failure_count: 2 }) }, "后台监测中", "monitoring"],
    ["failure count 3", { room: room({ status: "检测失败" }), monitor: monitor({ failure_count: 3 }) }, "检测受限", "waiting"],
    ["douyin count 3", { room: room({ platform: "douyin", status: "检测失败" }), monitor: monitor({ failure_count: 3 }) }, "自动值守 · 状态确认异常", "waiting"],
    ["douyin unsettled", { room: room({ platform: "douyin" }) }, "自动值守 · 状态确认中", "monitoring"],
    ["douyin live", { room: room({ platform: "douyin", status: "直播中" }) }, "已开播 · 等待连接录像", "checking"],
    ["other live", { room: room({ status: "直播中" }) }, "已开播，等待录像启动", "checking"],
    ["manual", { room: room({ auto_record: false, status: "未开播" }) }, "手动录制", "offline"],
    ["manual douyin", { room: room({ platform: "douyin", auto_record: false, status: "未开播" }) }, "手动录制", "offline"],
    ["manual found live", { room: room({ auto_record: false, status: "直播中" }) }, "直播中 · 手动录制", "checking"],
    ["manual douyin found live", { room: room({ platform: "douyin", auto_record: false, status: "直播中" }) }, "直播中 · 手动录制", "checking"],
    ["duration stop", { room: room(), monitor: monitor({ stopped_for_this_live: true, stopped_reason: "duration_limit" }) }, "已达时长上限，等待下次开播", "offline"],
    ["manual stop", { room: room(), monitor: monitor({ stopped_for_this_live: true, stopped_reason: "manual" }) }, "本场已停止 · 下次开播自动录制", "offline"],
    ["outside window", { room: room({ status: "未开播" }), schedule: { room_id: "r1", allowed_now: false, label: "明天 08:00" } }, "明天 08:00", "waiting"],
    ["watching window", { room: room({ status: "未开播" }), schedule: { room_id: "r1", allowed_now: true, label: "值守中" } }, "等待开播", "waiting"],
    ["standing failure", { room: room({ status: "录制失败" }) }, "录制失败", "error"],
    ["duplicate", { room: room({ status: "重复主播" }) }, "重复主播", "error"],
    ["needs verification", { room: room({ status: "需要验证" }) }, "检测受限", "waiting"],
    ["pasted stream failing", { room: room({ platform: "direct", status: "检测失败", last_error: "无法连接直播源：直播源返回 404" }), monitor: monitor({ failure_count: 3 }) }, "检测失败", "error"],
    ["invalid link words", { room: room({ status: "检测失败", last_error: "主播不存在" }) }, "检测受限", "waiting"],
    ["douyin verification", { room: room({ platform: "douyin", last_error: "抖音主页网页检测遇到登录或安全验证（x）" }) }, "需要完成验证", "waiting"],
    ["douyin invalid link", { room: room({ platform: "douyin", last_error: "链接无效" }) }, "请检查主播链接", "waiting"],
    ["douyin interrupted", { room: room({ platform: "douyin", status: "录制中断" }) }, "录制已中断", "error"],
    ["douyin retry", { room: room({ platform: "douyin", status: "自动重试" }) }, "录制已中断 · 后台重试", "waiting"],
    ["rednote profile", { room: room({ platform: "rednote", source: "https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567/" }) }, "请更换直播间链接", "error"],
    ["bigo attention", { room: room({ platform: "bigo", status: "需要登录" }) }, "需要登录", "error"],
    ["bigo attention outside window", { room: room({ platform: "bigo", status: "需要登录" }), schedule: { room_id: "r1", allowed_now: false, label: "周一 08:00" } }, "周一 08:00", "waiting"],
    ["kuaishou paused", { room: room({ platform: "kuaishou" }), fetch: { room_id: "r1", method: "session", outcome: "paused", message: "", checked_at: "" } }, "等待快手验证", "waiting"],
    ["kuaishou session verification", { room: room({ platform: "kuaishou" }), fetch: { room_id: "r1", method: "session", outcome: "verification", message: "", checked_at: "" } }, "等待快手验证", "waiting"],
    ["recording before media", { room: room(), active: active() }, "连接直播，等待文件写入", "checking"],
    ["recording healthy", { room: room(), active: active({ has_written_media: true }) }, "录制中", "live"],
    ["recording suspected", { room: room(), active: active({ health_status: "suspected" }) }, "网络波动 / 检查中", "checking"],
    ["recording unhealthy", { room: room(), active: active({ health_status: "unhealthy" }) }, "录制异常，需要关注", "error"],
    ["recording finishing", { room: room(), active: active({ finishing_status: "校验中", has_written_media: true }) }, "校验中", "offline"],
    ["douyin reconnect cooling", { room: room({ platform: "douyin", status: "续录冷却中" }), active: active({ finishing_status: "自动恢复中" }) }, "续录冷却中", "waiting"],
    ["other reconnect cooling", { room: room({ status: "续录冷却中" }), active: active({ finishing_status: "自动恢复中" }) }, "自动恢复中", "offline"],
  ];
  for (const [what, input, pill, colour] of cases) {
    assert.equal(lib.pillText(input), pill, what);
    assert.equal(lib.pillColour(pill), colour, `${what}: colour`);
  }
});

test("hover details and notices", () => {
  const cases = [
    [{ room: room({ status: "检测失败", last_error: "已确认主播开播，但取流失败" }) }, "已检测到开播，但尚未取得可录制直播流，当前没有录像。", ""],
    [{ room: room() }, "检测在后台进行；尚未确认开播，当前没有录像。", ""],
    [{ room: room({ platform: "direct", status: "检测失败", last_error: "无法连接直播源：直播源返回 404" }) }, "无法连接直播源：直播源返回 404", "无法连接直播源：直播源返回 404"],
    [{ room: room({ auto_record: false }) }, "手动模式不会自动开始录像。", ""],
    [{ room: room({ auto_record: false, status: "直播中" }) }, "已检测到开播；手动模式不会自动开始录像，点击“开始录制”即可录制。", ""],
    [{ room: room({ status: "未开播" }) }, "已确认主播未开播，自动值守继续在后台进行。", ""],
    [{ room: room({ status: "录制失败" }) }, "录制失败", "录像未能启动，详情见更多。"],
    [{ room: room({ status: "录制异常" }) }, "录制异常", "录像状态异常，详情见更多。"],
    [{ room: room({ platform: "douyin", status: "录制中断" }) }, "录像已中断，已有文件保留；请查看日志中的停止原因。", "录制已中断，已有文件保留；请查看日志。"],
    [{ room: room({ platform: "douyin", status: "录制中断", last_error: "直播源提前结束" }) }, "直播源提前结束", "直播源提前结束"],
    [{ room: room({ platform: "douyin" }), monitor: monitor({ failure_count: 4 }) }, "多次未能确认主播状态，后台仍会尝试；当前无法保证及时开录，请在更多中查看检测详情。", "暂未确认主播状态，详情见更多；后台仍会尝试。"],
    [{ room: room({ platform: "douyin", last_error: "已显示开播" }) }, "已检测到开播，但尚未取得可录制直播流，当前没有录像。", ""],
    [{ room: room({ platform: "bigo", status: "观看受限" }) }, "观看受限", "请到“登陆 → BIGO登录”完成登录或验证后重新检测。"],
    [{ room: room({ platform: "bigo", status: "观看受限", last_error: "需要年龄验证" }) }, "观看受限", "需要年龄验证"],
    [{ room: room({ platform: "rednote", source: "https://xiaohongshu.com/user/profile/0123456789abcdef01234567" }) }, "小红书主页监控已停用，请使用有效直播间链接重新添加；此任务及已有录像保留", ""],
  ];
  for (const [input, detail, notice] of cases) {
    assert.equal(lib.detailText(input), detail, lib.pillText(input));
    assert.equal(lib.noticeText(input), notice, lib.pillText(input));
  }
});

test("Rednote profile addresses", () => {
  const cases = [
    ["https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567", true],
    ["https://xiaohongshu.com/user/profile/0123456789ABCDEF01234567/", true],
    ["https://www.xiaohongshu.com/user/profile/0123456789abcdef0123456", false],
    ["https://www.xiaohongshu.com/user/profile/0123456789abcdef01234567/x", false],
    ["https://evilxiaohongshu.com/user/profile/0123456789abcdef01234567", false],
    ["https://www.xiaohongshu.com/livestream/1", false],
  ];
  for (const [source, expected] of cases) assert.equal(lib.isRednoteProfile(source), expected, source);
});

test("fetch lines", () => {
  const f = (method, outcome) => ({ room_id: "r1", method, outcome, message: "", checked_at: "" });
  const cases = [
    ["kuaishou", f("session", "live"), "最近获取：登录会话获取 · 已取得直播源"],
    ["kuaishou", f("anonymous", "offline"), "最近获取：匿名获取 · 未开播"],
    ["kuaishou", f("other", "live"), ""],
    ["kuaishou", f("session", "strange"), ""],
    ["kuaishou", f("anonymous", "paused"), "会话需要重新确认 · 已暂停获取"],
    ["taobao", f("session", "fetching"), "最近获取：网页会话获取 · 正在检测"],
    ["taobao", f("none", "odd"), "最近获取：取源已暂停 · 状态待确认"],
    ["bigo", f("session", "login"), "最近获取：登录会话获取 · 需要登录或验证"],
    ["bigo", f("x", "error"), "最近获取：等待处理 · 状态待确认"],
    ["douyin", f("session", "live"), ""],
  ];
  for (const [platform, fetch, line] of cases) assert.equal(lib.fetchLine(platform, fetch), line, `${platform} ${fetch.method} ${fetch.outcome}`);
});

test("main button", () => {
  const cases = [
    [{ room: room(), active: active({ finishing_status: "校验中" }) }, "record", "收尾后恢复本场"],
    [{ room: room({ auto_record: false }), active: active({ finishing_status: "收尾中" }) }, "record", "收尾后重新录制"],
    [{ room: room(), active: active() }, "stop", "停止本场"],
    [{ room: room({ auto_record: false }), active: active() }, "stop", "停止录制"],
    [{ room: room(), active: active({ finishing_status: "自动恢复中" }) }, "stop", "自动恢复中"],
    [{ room: room(), monitor: monitor({ stopped_for_this_live: true, stopped_reason: "manual" }) }, "record", "恢复本场录制"],
    [{ room: room(), monitor: monitor({ stopped_for_this_live: true, stopped_reason: "duration_limit" }) }, "record", "开始录制"],
    [{ room: room({ auto_record: false }), monitor: monitor({ stopped_for_this_live: true }) }, "record", "开始录制"],
  ];
  for (const [input, action, label] of cases) assert.deepEqual(lib.mainButton(input), { action, label });
});

test("segment, limit and schedule notes", () => {
  const s = { ...settings, segment_enabled: true, segment_seconds: 1800, max_hours: 2 };
  assert.equal(lib.segmentNote(room({ segment_mode: "off" }), s), "不分段");
  assert.equal(lib.segmentNote(room({ segment_mode: "on", segment_seconds: 30 }), s), "分段 30 分钟");
  assert.equal(lib.segmentNote(room({ segment_mode: "on", segment_seconds: 600 }), s), "分段 10 分钟");
  assert.equal(lib.segmentNote(room(), s), "分段 30 分钟");
  assert.equal(lib.segmentNote(room(), s, active({ segment_enabled: true, segment_seconds: 3600 })), "分段 60 分钟 · 新设置下次生效");
  assert.equal(lib.limitNote(room(), s), "单场上限 2小时");
  assert.equal(lib.limitNote(room({ max_duration_mode: "custom", max_recording_seconds: 59 }), s), "单场不限时");
  assert.equal(lib.limitNote(room({ max_duration_mode: "off" }), s), "单场不限时");
  assert.equal(lib.limitNote(room(), s, active({ max_recording_seconds: 7200, recorded_seconds: 65 })), "单场上限 2小时 · 已录 1分钟");
  assert.equal(lib.scheduleNote(room({ auto_record: false })), "手动录制");
  assert.equal(lib.scheduleNote(room()), "全天自动录制");
  assert.equal(lib.scheduleNote(room({ watch_schedule_enabled: true })), "每天 全天");
  assert.equal(lib.scheduleNote(room({ watch_schedule_enabled: true, watch_days: [1, 3], watch_start_time: "20:00", watch_end_time: "02:00" })), "周一、周三 20:00–02:00");
  assert.equal(lib.scheduleNote(room({ watch_schedule_enabled: true, watch_days: [] })), "未选日期 全天");
});

test("the folder the card saves to follows a switch to the fallback folder", () => {
  const s = { ...settings, record_dir: "/录像", fallback_record_dir: " /备用盘/录像 " };
  const cases = [
    [room(), null, "/录像"],
    [room(), active({ output: "/录像/主播/a_第001段.mp4" }), "/录像"],
    [room(), active({ output: "/备用盘/录像/主播/a_第002段.mp4" }), "/备用盘/录像"],
    [room({ record_dir: "/主播目录" }), active({ output: "/主播目录/a.mp4" }), "/主播目录"],
    [room({ record_dir: "/主播目录" }), active({ output: "/备用盘/录像/a_第002段.mp4" }), "/备用盘/录像"],
    // A folder that merely starts with the fallback's name is not it.
    [room(), active({ output: "/备用盘/录像2/a.mp4" }), "/录像"],
    [room(), active({ output: "" }), "/录像"],
  ];
  for (const [r, a, folder] of cases) assert.equal(lib.savingFolder(r, s, a), folder, a?.output);
  // A fallback inside the recording folder: the inner folder names the file.
  const inner = { ...settings, record_dir: "/录像", fallback_record_dir: "/录像/备用" };
  assert.equal(lib.savingFolder(room(), inner, active({ output: "/录像/备用/a.mp4" })), "/录像/备用");
  assert.equal(lib.savingFolder(room(), inner, active({ output: "/录像/主播/a.mp4" })), "/录像");
  assert.equal(lib.savingFolder(room(), { ...settings, record_dir: "/录像" }, active({ output: "/x/a.mp4" })), "/录像");
});

test("display formats", () => {
  const sizes = [[0, "—"], [null, "—"], [1023, "1023 B"], [1536, "2 KB"], [1572864, "1.5 MB"], [1.5 * 1024 ** 3, "1.5 GB"], [2 * 1024 ** 4, "2.0 TB"]];
  for (const [b, t] of sizes) assert.equal(lib.formatSize(b), t, String(b));
  const durations = [[0, "0分钟"], [59, "不足1分钟"], [60, "1分钟"], [3600, "1小时"], [3660, "1小时1分"], [604800, "168小时"]];
  for (const [s, t] of durations) assert.equal(lib.formatDuration(s), t, String(s));
  const rates = [[0, "等待码率"], [999_999, "1000 Kbps"], [1_000_000, "1.0 Mbps"], [6_540_000, "6.5 Mbps"], [1499, "1 Kbps"]];
  for (const [b, t] of rates) assert.equal(lib.formatBitrate(b), t, String(b));
  assert.equal(lib.formatElapsed("2026-01-01T00:00:00Z", "2026-01-01T01:02:03Z"), "01:02:03");
  assert.equal(lib.formatElapsed("not a time"), "正在录制");
  assert.equal(lib.formatDateTime("garbage"), "garbage");
  assert.equal(lib.shortFolder(""), "默认录制目录");
  assert.equal(lib.shortFolder("a".repeat(34)), "a".repeat(34));
  assert.equal(lib.shortFolder("/home/用户/" + "x".repeat(40)), "/home/用户/xxxxxxx…xxxxxxxxxxxxxxx");
  assert.equal(lib.platformName("douyin"), "抖音");
  assert.equal(lib.platformName("weibo"), "weibo");
  assert.equal(lib.qualityFormatLabel("HD", "mkv"), "高清 · MKV");
  assert.equal(lib.qualityFormatLabel("HD", "mp3"), "MP3（仅音频）");
  assert.equal(lib.escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  assert.equal(lib.errorText('"主播不存在"'), "主播不存在");
  assert.equal(lib.errorText(new Error("x")), "x");
  assert.equal(lib.windowLabel("?window=mini"), "mini");
  assert.equal(lib.windowLabel("?window=other"), "main");
});

test("import summary", () => {
  const cases = [
    [{ added: 2 }, false, "已保存 2 个任务；默认手动录制，可在任务模式中开启自动录制", "success"],
    [{ added: 2 }, true, "已保存 2 个任务，正在自动检测开播", "success"],
    [{ added: 3, pending_identity: 1, skipped_duplicates: 1, failed_inputs: 2, message: "注意" }, false,
      "已保存 3 个任务，其中 1 个抖音号尚未定位，识别前无法录制；可点任务中的“识别抖音号”重试，也可改用主播主页链接，已跳过 1 个重复直播间，2 行无法识别；注意", "success"],
    [{ added: 1, pending_identity: 1 }, true, "已保存 1 个任务，其中 1 个抖音号尚未定位，识别前无法录制；自动模式会继续重试，也可改用主播主页链接", "success"],
    [{ skipped_duplicates: 4 }, false, "没有新增，已跳过 4 个重复直播间", "success"],
    [{ message: "无法识别的链接" }, false, "无法识别的链接", "error"],
    [{}, false, "没有新增直播间，请检查链接或抖音号是否有效", "error"],
    [null, false, "没有新增直播间，请检查链接或抖音号是否有效", "error"],
  ];
  for (const [result, auto, text, kind] of cases) assert.deepEqual(lib.importSummary(result, auto), { text, kind });
});

test("settings record from the form", () => {
  const current = { ...settings, ffmpeg_path: "/opt/ffmpeg", parser_manifest_url: "https://m", douyin_product_enabled: true, rednote_browser_assistance_enabled: true };
  const base = { record_dir: "/rec", proxy: "", fallback_record_dir: "", webhook_url: "  https://hook  ", record_format: "", quality: "", webhook_kind: "", low_space_action: "switch" };
  const built = lib.buildSettingsRecord(current, { text: { ...base, segment_minutes: "", retry_count: "", check_interval_seconds: "1", max_hours: "", min_free_space_gb: "0.1", expected_recording_hours: "", estimated_bitrate_mbps: "", reconnect_delay_seconds: "", reconnect_max_attempts: "" }, checked: { notification_event_fail: true, notification_event_live: true, mp4_compatibility: true } });
  assert.equal(built.segment_seconds, 3600);
  assert.equal(built.retry_count, 3);
  assert.equal(built.check_interval_seconds, 5);
  assert.equal(built.max_hours, 0);
  assert.equal(built.min_free_space_gb, 0.5);
  assert.equal(built.expected_recording_hours, 4);
  assert.equal(built.estimated_bitrate_mbps, 6);
  assert.equal(built.reconnect_delay_seconds, 8);
  assert.equal(built.reconnect_max_attempts, 10);
  assert.equal(built.webhook_url, "https://hook");
  assert.equal(built.record_format, "mp4");
  assert.equal(built.quality, "OD");
  assert.equal(built.webhook_kind, "wechat");
  assert.equal(built.low_space_action, "switch");
  assert.deepEqual(built.notification_events, ["live", "fail"]);
  assert.equal(built.ffmpeg_path, "/opt/ffmpeg");
  assert.equal(built.parser_manifest_url, "https://m");
  assert.equal(built.douyin_product_enabled, true);
  assert.equal(built.rednote_browser_assistance_enabled, false);
  assert.equal(built.segment_enabled, false);
  assert.equal(built.mp4_compatibility, true);
  const zero = lib.buildSettingsRecord(current, { text: { ...base, retry_count: "0", segment_minutes: "2", max_hours: "1.5", low_space_action: "stop" }, checked: {} });
  assert.equal(zero.retry_count, 0);
  assert.equal(zero.segment_seconds, 120);
  assert.equal(zero.max_hours, 1.5);
  assert.equal(zero.low_space_action, "stop");
  assert.deepEqual(Object.keys(zero).sort(), Object.keys(settings).sort());
});

test("room policy checks and arguments", () => {
  const v = (over = {}) => ({
    mode: "all", currentScheduleEnabled: false, name: "甲", groupName: "", tagsText: "a，b、c;;d ；", quality: "OD", recordFormat: "mp4",
    recordDir: "", templateId: "", segmentMode: "inherit", segmentMinutes: "30", maxDurationMode: "custom", maxHours: "2", maxMinutes: "30",
    notificationMode: "custom", notificationEvents: ["fail", "live"], watchStartTime: "00:00", watchEndTime: "00:00", watchDays: [3, 1],
    productTrackingMode: "off", ...over,
  });
  const refusals = [
    [{ maxHours: "0", maxMinutes: "0" }, "单场最长录制时长至少为 1 分钟"],
    [{ maxHours: "168", maxMinutes: "1" }, "单场最长录制时长最多为 168 小时"],
    [{ maxHours: "169" }, "单场最长录制时长最多为 168 小时，分钟应为 0–59"],
    [{ maxMinutes: "60" }, "单场最长录制时长最多为 168 小时，分钟应为 0–59"],
    [{ maxHours: "" }, "请填写正确的单场最长录制时长"],
    [{ maxHours: "abc" }, "请填写正确的单场最长录制时长"],
    [{ maxMinutes: "30.5" }, "单场最长录制时长请填写整数小时和分钟"],
    [{ maxHours: "1.5" }, "单场最长录制时长请填写整数小时和分钟"],
    [{ segmentMode: "on", segmentMinutes: "1.01" }, "每段时长请填写整数分钟"],
    [{ segmentMode: "on", segmentMinutes: "1e-3" }, "每段时长请填写整数分钟"],
    [{ segmentMode: "on", segmentMinutes: "abc" }, "每段时长请填写整数分钟"],
    [{ mode: "timed", watchDays: [] }, "请至少选择一个值守日期。"],
    [{ watchStartTime: "24:00" }, "请填写正确的值守开始和结束时间"],
    [{ watchEndTime: "7:00" }, "请填写正确的值守开始和结束时间"],
  ];
  for (const [over, error] of refusals) assert.deepEqual(lib.buildPolicyCalls(v(over)), { ok: false, error }, JSON.stringify(over));
  const ok = lib.buildPolicyCalls(v());
  assert.equal(ok.ok, true);
  assert.deepEqual(ok.calls.metadata.tags, ["a", "b", "c", "d"]);
  assert.equal(ok.calls.policy.maxRecordingSeconds, 9000);
  assert.equal(ok.calls.policy.segmentSeconds, 0);
  assert.deepEqual(ok.calls.policy.notificationEvents, ["live", "fail"]);
  assert.deepEqual(ok.calls.policy.watchDays, [1, 3]);
  assert.equal(ok.calls.policy.watchScheduleEnabled, false);
  assert.deepEqual(ok.calls.auto, { enabled: true });
  assert.equal(lib.buildPolicyCalls(v({ segmentMode: "on", segmentMinutes: "0" })).calls.policy.segmentSeconds, 60);
  assert.equal(lib.buildPolicyCalls(v({ segmentMode: "on", segmentMinutes: "45" })).calls.policy.segmentSeconds, 2700);
  // A field the chosen mode ignores is not checked.
  assert.equal(lib.buildPolicyCalls(v({ segmentMode: "off", segmentMinutes: "1.01" })).ok, true);
  assert.equal(lib.buildPolicyCalls(v({ maxDurationMode: "inherit", maxMinutes: "30.5" })).ok, true);
  assert.equal(lib.buildPolicyCalls(v({ maxDurationMode: "inherit", maxHours: "0", maxMinutes: "0" })).calls.policy.maxRecordingSeconds, 0);
  // Manual mode keeps the stored schedule flag, even with no day ticked.
  const manual = lib.buildPolicyCalls(v({ mode: "manual", currentScheduleEnabled: true, watchDays: [2] }));
  assert.equal(manual.calls.policy.watchScheduleEnabled, true);
  assert.deepEqual(manual.calls.auto, { enabled: false });
  assert.equal(lib.buildPolicyCalls(v({ mode: "timed" })).calls.policy.watchScheduleEnabled, true);
});

test("assistant notice time", () => {
  const now = 1_000_000;
  const week = 10_080 * 60_000;
  const cases = [[null, false], ["", false], ["abc", false], [String(now), false], [String(now + 1), true], [String(now + week), true], [String(now + week + 1), false]];
  for (const [stored, hidden] of cases) assert.equal(lib.noticeHiddenUntilValid(stored, now), hidden, String(stored));
});

test("single flight, boot retries and thumbnails", async () => {
  const guard = lib.singleFlight();
  let runs = 0;
  let release;
  const job = () => { runs += 1; return new Promise((r) => { release = r; }); };
  const first = guard(job);
  const others = Array.from({ length: 10 }, () => guard(job));
  assert.equal(runs, 1);
  assert.ok(others.every((p) => p === first));
  release();
  await first;
  await guard(async () => { runs += 1; });
  assert.equal(runs, 2);

  assert.equal(lib.isNotReadyText("State Not Managed for field `state` on command `get_snapshot`"), true);
  assert.equal(lib.isNotReadyText("应用正在初始化，请稍候"), true);
  assert.equal(lib.isNotReadyText("数据库打不开"), false);
  assert.deepEqual([0, 1, 29].map(lib.bootDelayMs), [100, 125, 825]);

  const candidates = Array.from({ length: 10 }, (_, i) => ({ id: `r${i}`, fast: false, hasPicture: false }));
  assert.deepEqual(lib.dueThumbnails(candidates, 0, new Map(), new Set(["x"])), ["r0", "r1", "r2"]);
  const requested = new Map([["r0", 0], ["r1", 0], ["r2", 0]]);
  const waits = [
    [{ id: "r0", fast: true, hasPicture: true }, 15_000, true],
    [{ id: "r0", fast: true, hasPicture: true }, 14_999, false],
    [{ id: "r1", fast: false, hasPicture: true }, 599_999, false],
    [{ id: "r1", fast: false, hasPicture: true }, 600_000, true],
    [{ id: "r2", fast: false, hasPicture: false }, 120_000, true],
    [{ id: "r2", fast: false, hasPicture: false }, 119_999, false],
  ];
  for (const [c, now, due] of waits) assert.equal(lib.dueThumbnails([c], now, requested, new Set()).length === 1, due, `${c.id} at ${now}`);
  assert.deepEqual(lib.dueThumbnails(candidates, 0, new Map(), new Set(["a", "b", "c", "d"])), []);
});

test("header and footer count only recordings that hold media", () => {
  const header = [
    [[], ""],
    [[active({ has_written_media: false })], "正在连接直播源"],
    [[active({ has_written_media: true }), active({ recording_id: "y", has_written_media: false })], "1 路正在录制"],
    [[active({ has_written_media: true }), active({ recording_id: "y", has_written_media: true })], "2 路正在录制"],
  ];
  for (const [list, line] of header) assert.equal(lib.headerRecordingLine(list), line, JSON.stringify(list));
  const now = new Date(2026, 4, 6, 15, 0, 0);
  const at = (h) => new Date(2026, 4, 6, h, 0, 0).toISOString();
  const rec = (over) => ({ id: "a", room_id: "r1", room_name: "主播", status: "完成", started_at: at(9), size_bytes: 4096, ...over });
  const cases = [
    ["today with a file", [rec({})], 1],
    ["today without a file", [rec({ size_bytes: 0, status: "文件异常" })], 0],
    ["size unknown", [rec({ size_bytes: undefined })], 0],
    ["yesterday", [rec({ started_at: new Date(2026, 4, 5, 9).toISOString() })], 0],
    ["unreadable time", [rec({ started_at: "soon" })], 0],
    ["mixed", [rec({}), rec({ id: "b", size_bytes: 0 }), rec({ id: "c", started_at: at(14) })], 2],
    // Files, not rows: each part is a file.
    ["two parts", [rec({ parts: ["/v/a_001.ts", "/v/a_002.ts"] }), rec({ id: "b" })], 3],
    // Being written: the row has no size yet, the active entry has media.
    ["being written", [rec({ id: "x", size_bytes: 0, status: "录制中" })], 1, [active({ has_written_media: true })]],
    ["still connecting", [rec({ id: "x", size_bytes: 0, status: "录制中" })], 0, [active({ has_written_media: false })]],
  ];
  for (const [what, list, count, live] of cases) assert.equal(lib.todayRecordingCount(list, now, live ?? []), count, what);
});
