// The room card's vocabulary: pill text, colour, hover detail, notice and the
// small notes, computed from the snapshot's rows. The backend's status words
// come from vocabulary.json so both sides share one list.

import vocabulary from "../vocabulary.json";
import { formatDuration } from "./format";
import type { ActiveRecording, FetchStatus, MonitorState, Recording, Room, Settings, WatchScheduleState } from "./types";

export const VOCABULARY = vocabulary;

export interface WatchInfo {
  label: string;
  detail: string;
  notice: string;
}

export interface CardInput {
  room: Room;
  active?: ActiveRecording | null;
  schedule?: WatchScheduleState | null;
  monitor?: MonitorState | null;
  fetch?: FetchStatus | null;
  watch?: WatchInfo | null;
}

const INVALID_LINK_WORDS = ["主播不存在", "用户不存在", "账号不存在", "已经失效", "链接无效", "地址无效", "域名无效", "非抖音域名"];
const LIVE_EVIDENCE_WORDS = ["已确认主播开播", "已经确认开播", "已显示开播", "主页与直播流检测结果暂不一致"];
const UNSETTLED_STATUSES = ["暂时无法确认", "自动重试", "检测失败", "检测中", "未检测", "等待检测", "抖音号待识别", ""];
const STANDING_STATUSES = ["录制失败", "录制异常", "重复主播", "重复直播间"];
const BIGO_ATTENTION = ["需要登录", "需要验证", "观看受限", "请更换直播间链接"];
const REPLACE_LINK = "请更换直播间链接";
const REDNOTE_DETAIL = "小红书主页监控已停用，请使用有效直播间链接重新添加；此任务及已有录像保留";
const WATCH_SOURCE = /^wechat-watch:\/\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const REDNOTE_HOST = /^(?:[a-z0-9-]+\.)*xiaohongshu\.com$/i;

const health = vocabulary.health_page_texts as Record<string, string>;

function containsAny(text: string, words: string[]): boolean {
  return words.some((w) => text.includes(w));
}

export function isWatchRoom(room: Pick<Room, "platform" | "source">): boolean {
  return room.platform === "wechat" && WATCH_SOURCE.test(room.source.trim());
}

export function isRednoteProfile(source: string): boolean {
  let url: URL;
  try {
    url = new URL(source.trim());
  } catch {
    return false;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return false;
  if (!REDNOTE_HOST.test(url.hostname)) return false;
  return /^\/user\/profile\/[0-9a-f]{24}\/?$/i.test(url.pathname);
}

// The status the card works from: a Rednote profile page is no longer watched.
function effectiveStatus(input: CardInput): string {
  if (!input.active && isRednoteProfile(input.room.source)) return REPLACE_LINK;
  return input.room.status ?? "";
}

function outsideWindow(input: CardInput): boolean {
  return !!input.schedule && !input.schedule.allowed_now;
}

function stoppedForThisLive(input: CardInput): boolean {
  return !!input.monitor?.stopped_for_this_live;
}

function failureCount(input: CardInput): number {
  return input.monitor?.failure_count ?? 0;
}

export function isRestricted(input: CardInput): boolean {
  const status = effectiveStatus(input);
  if (status === "需要验证") return true;
  if (!UNSETTLED_STATUSES.includes(status)) return false;
  return failureCount(input) >= 3 || containsAny(input.room.last_error ?? "", INVALID_LINK_WORDS);
}

export function healthText(active: ActiveRecording): string {
  if (active.finishing_status) return active.finishing_status;
  return health[active.health_status] ?? "录制中";
}

function recordingPill(input: CardInput, active: ActiveRecording): string {
  const status = input.room.status;
  const fin = active.finishing_status ?? "";
  if (
    input.room.platform === "douyin" &&
    (status === "续录冷却中" || status === "续录连接中") &&
    (fin === "" || fin === "自动恢复中")
  ) {
    return status;
  }
  if (fin) return fin;
  if (active.has_written_media || ["suspected", "confirmed", "recovering", "unhealthy"].includes(active.health_status)) {
    return healthText(active);
  }
  return "连接直播，等待文件写入";
}

export function isBigoAttention(input: CardInput): boolean {
  if (input.room.platform !== "bigo" || input.active) return false;
  if (stoppedForThisLive(input)) return false;
  if (input.room.auto_record && outsideWindow(input)) return false;
  return BIGO_ATTENTION.includes(effectiveStatus(input));
}

const MANUAL_LIVE = "直播中 · 手动录制";

export function generalPill(input: CardInput): string {
  const status = effectiveStatus(input);
  if (status === REPLACE_LINK) return status;
  // A manual room found live says so: nothing records it until the user starts.
  if (!input.room.auto_record) return status === "直播中" ? MANUAL_LIVE : "手动录制";
  if (stoppedForThisLive(input)) {
    return input.monitor?.stopped_reason === "duration_limit" ? "已达时长上限，等待下次开播" : "本场已停止 · 下次开播自动录制";
  }
  if (outsideWindow(input)) return input.schedule!.label;
  if (STANDING_STATUSES.includes(status)) return status;
  // A pasted stream's check says why it failed: the card says the same.
  if (status === "检测失败" && input.room.platform === "direct") return status;
  if (status === "直播中") return "已开播，等待录像启动";
  if (status === "未开播") return "等待开播";
  if (isRestricted(input)) return "检测受限";
  return "后台监测中";
}

export function douyinPill(input: CardInput): string {
  const status = effectiveStatus(input);
  const auto = input.room.auto_record;
  if (!stoppedForThisLive(input) && !outsideWindow(input)) {
    if (status === "录制中断") return "录制已中断";
    if (auto && status === "自动重试") return "录制已中断 · 后台重试";
  }
  const r = generalPill(input);
  if (!auto || stoppedForThisLive(input) || outsideWindow(input) || r === REPLACE_LINK || STANDING_STATUSES.includes(r)) {
    return r;
  }
  const lastError = input.room.last_error ?? "";
  if (status === "未开播") return "自动值守 · 等待开播";
  if (status === "直播中") return "已开播 · 等待连接录像";
  if (status === "需要验证" || lastError.includes("抖音主页网页检测遇到登录或安全验证（")) return "需要完成验证";
  if (containsAny(lastError, INVALID_LINK_WORDS)) return "请检查主播链接";
  if (failureCount(input) >= 3) return "自动值守 · 状态确认异常";
  return "自动值守 · 状态确认中";
}

// The pill without the watch, BIGO and Kuaishou overrides (the room dialog's
// task state uses this one).
export function basePill(input: CardInput): string {
  if (input.active) return recordingPill(input, input.active);
  return input.room.platform === "douyin" ? douyinPill(input) : generalPill(input);
}

export function pillText(input: CardInput): string {
  if (input.active) return recordingPill(input, input.active);
  if (input.watch && isWatchRoom(input.room)) return input.watch.label;
  if (isBigoAttention(input)) return effectiveStatus(input);
  if (input.room.platform === "kuaishou" && input.fetch) {
    const { method, outcome } = input.fetch;
    if (outcome === "paused" || (method === "session" && outcome === "verification")) return "等待快手验证";
  }
  return basePill(input);
}

function generalDetail(pill: string, lastError: string): string {
  if ((pill === "后台监测中" || pill === "检测受限") && containsAny(lastError, LIVE_EVIDENCE_WORDS)) {
    return "已检测到开播，但尚未取得可录制直播流，当前没有录像。";
  }
  switch (pill) {
    case "后台监测中":
      return "检测在后台进行；尚未确认开播，当前没有录像。";
    case "检测受限":
      return "检测尚未成功，后台仍会重试；详细原因见更多。";
    case "等待开播":
      return "已确认主播未开播，自动值守继续在后台进行。";
    case "手动录制":
      return "手动模式不会自动开始录像。";
    case "检测失败":
      return lastError || pill;
    case MANUAL_LIVE:
      return "已检测到开播；手动模式不会自动开始录像，点击“开始录制”即可录制。";
    default:
      return pill;
  }
}

function douyinDetail(pill: string, lastError: string): string | null {
  if (pill.startsWith("录制已中断")) return lastError || "录像已中断，已有文件保留；请查看日志中的停止原因。";
  if (pill === "续录冷却中") return "正在等待重连，当前没有写入新录像；已保存的片段保留。";
  if (pill === "续录连接中") return "正在重新连接直播，尚未确认恢复录像写入。";
  if (pill === "自动值守 · 等待开播") return "已确认主播未开播；后台继续监控，检测到开播并取得直播源后自动录像。";
  if (pill.startsWith("自动值守 · 状态确认")) {
    if (containsAny(lastError, LIVE_EVIDENCE_WORDS)) return "已检测到开播，但尚未取得可录制直播流，当前没有录像。";
    if (pill.endsWith("异常")) return "多次未能确认主播状态，后台仍会尝试；当前无法保证及时开录，请在更多中查看检测详情。";
    return "自动录制已开启，后台正在确认主播状态；尚未确认开播，当前没有录像。";
  }
  if (pill === "需要完成验证") return "页面明确要求登录或安全验证，本次检测未能确认主播状态；请在更多中查看详情。";
  if (pill === "请检查主播链接") return "主页链接无效或主播不存在，请在更多中核对链接。";
  if (pill === "已开播 · 等待连接录像") return "已确认开播，尚未开始写入录像文件。";
  return null;
}

export function detailFor(input: CardInput, pill: string): string {
  if (input.watch && isWatchRoom(input.room)) return input.watch.detail;
  if (!input.active && isRednoteProfile(input.room.source)) return REDNOTE_DETAIL;
  const lastError = input.room.last_error ?? "";
  if (input.room.platform === "douyin") {
    const d = douyinDetail(pill, lastError);
    if (d !== null) return d;
  }
  return generalDetail(pill, lastError);
}

export function detailText(input: CardInput): string {
  return detailFor(input, pillText(input));
}

export function noticeText(input: CardInput): string {
  const status = effectiveStatus(input);
  let notice = "";
  if (status === "录制失败") notice = "录像未能启动，详情见更多。";
  else if (status === "录制异常") notice = "录像状态异常，详情见更多。";
  else if (!input.active && pillText(input) === "检测失败") notice = input.room.last_error ?? "";
  if (isBigoAttention(input)) {
    notice = input.room.last_error || "请到“登陆 → BIGO登录”完成登录或验证后重新检测。";
  }
  if (input.watch && isWatchRoom(input.room) && !input.active && input.watch.notice) notice = input.watch.notice;
  if (!notice && !input.active && input.room.platform === "douyin") {
    const pill = pillText(input);
    if (pill.startsWith("录制已中断")) notice = input.room.last_error || "录制已中断，已有文件保留；请查看日志。";
    else if (pill === "自动值守 · 状态确认异常") notice = "暂未确认主播状态，详情见更多；后台仍会尝试。";
    else if (pill === "需要完成验证") notice = "需要完成页面验证，详情见更多。";
    else if (pill === "请检查主播链接") notice = "请核对主播主页链接，详情见更多。";
  }
  return notice;
}

const COLOUR_TABLE: [string, string[]][] = [
  ["error", ["录制已中断"]],
  ["waiting", ["录制已中断 · 后台重试", "续录冷却中", "续录连接中"]],
  ["monitoring", ["自动值守 · 状态确认中", "自动值守 · 等待开播"]],
  ["waiting", ["自动值守 · 状态确认异常", "需要完成验证", "请检查主播链接"]],
  ["checking", ["已开播 · 等待连接录像"]],
  ["live", ["直播中", "录制中"]],
  [
    "checking",
    [
      "检测中", "抖音号待识别", "自动重试", "暂时无法确认，继续值守", "重连中", "续录中", "网络波动 / 检查中",
      "自动恢复中…", "连接直播，等待文件写入", "已开播，等待录像启动", "重新启动中", MANUAL_LIVE,
    ],
  ],
  ["waiting", ["自动值守中 · 等待开播", "自动值守中 · 状态待确认"]],
  ["monitoring", ["后台监测中"]],
  ["waiting", ["检测受限"]],
  ["watching", ["值守中"]],
];
const ERROR_TEXTS = [
  "检测失败", "录制失败", "需要验证", "需要登录", "观看受限", "重复主播", "重复直播间", "录制异常", "录制异常，需要关注",
  REPLACE_LINK,
];

export function pillColour(text: string): string {
  for (const [colour, texts] of COLOUR_TABLE) if (texts.includes(text)) return colour;
  if (text.startsWith("等待") || text.startsWith("明天") || text.startsWith("周")) return "waiting";
  if (ERROR_TEXTS.includes(text)) return "error";
  return "offline";
}

// --- fetch line ---

const KUAISHOU_METHODS: Record<string, string> = { session: "登录会话获取", anonymous: "匿名获取" };
const KUAISHOU_OUTCOMES: Record<string, string> = {
  fetching: "正在获取", live: "已取得直播源", offline: "未开播", verification: "需要重新验证", error: "未成功",
};
const TAOBAO_METHODS: Record<string, string> = { session: "网页会话获取", anonymous: "匿名获取" };
const TAOBAO_OUTCOMES: Record<string, string> = {
  fetching: "正在检测", live: "已获取直播源", offline: "已确认未开播", error: "未成功", paused: "待重新检查", verification: "需要验证",
};
const BIGO_METHODS: Record<string, string> = { session: "登录会话获取", anonymous: "匿名获取" };
const BIGO_OUTCOMES: Record<string, string> = {
  fetching: "正在检测", live: "已获取直播源", offline: "已确认未开播", login: "需要登录或验证", paused: "等待登录处理",
};

export function fetchLine(platform: string, fetch: FetchStatus | null | undefined): string {
  if (!fetch) return "";
  if (platform === "kuaishou") {
    if (fetch.outcome === "paused") return "会话需要重新确认 · 已暂停获取";
    const m = KUAISHOU_METHODS[fetch.method];
    const o = KUAISHOU_OUTCOMES[fetch.outcome];
    return m && o ? `最近获取：${m} · ${o}` : "";
  }
  if (platform === "taobao") {
    return `最近获取：${TAOBAO_METHODS[fetch.method] ?? "取源已暂停"} · ${TAOBAO_OUTCOMES[fetch.outcome] ?? "状态待确认"}`;
  }
  if (platform === "bigo") {
    return `最近获取：${BIGO_METHODS[fetch.method] ?? "等待处理"} · ${BIGO_OUTCOMES[fetch.outcome] ?? "状态待确认"}`;
  }
  return "";
}

// --- notes of the tool row ---

function underFolder(path: string, folder: string): boolean {
  const f = folder.replace(/[\\/]+$/, "");
  return f !== "" && (path === f || path.startsWith(`${f}/`) || path.startsWith(`${f}\\`));
}

// The folder the card says it saves to: the room's or the global one, or the
// fallback folder once the disk guard moved the running recording there.
export function savingFolder(room: Room, settings: Settings, active?: ActiveRecording | null): string {
  const configured = room.record_dir || settings.record_dir;
  const fallback = settings.fallback_record_dir.trim();
  if (!active || !fallback || !underFolder(active.output, fallback)) return configured;
  // Of two folders that hold the file, the inner one names it.
  return underFolder(active.output, configured) && configured.length >= fallback.length ? configured : fallback;
}

export function effectiveSegmentSeconds(room: Room, settings: Settings): number {
  if (room.segment_mode === "off") return 0;
  if (room.segment_mode === "on") return room.segment_seconds >= 60 ? room.segment_seconds : settings.segment_seconds;
  return settings.segment_enabled ? settings.segment_seconds : 0;
}

export function segmentNote(room: Room, settings: Settings, active?: ActiveRecording | null): string {
  const effective = effectiveSegmentSeconds(room, settings);
  const text = (s: number) => (s > 0 ? `分段 ${Math.round(s / 60)} 分钟` : "不分段");
  if (!active) return text(effective);
  const own = active.segment_enabled ? active.segment_seconds : 0;
  return own !== effective ? `${text(own)} · 新设置下次生效` : text(own);
}

export function effectiveLimitSeconds(room: Room, settings: Settings): number {
  if (room.max_duration_mode === "off") return 0;
  if (room.max_duration_mode === "custom") return room.max_recording_seconds >= 60 ? room.max_recording_seconds : 0;
  return settings.max_hours > 0 ? Math.round(settings.max_hours * 3600) : 0;
}

export function limitNote(room: Room, settings: Settings, active?: ActiveRecording | null): string {
  const effective = effectiveLimitSeconds(room, settings);
  const limit = active ? active.max_recording_seconds : effective;
  let text = limit > 0 ? `单场上限 ${formatDuration(limit)}` : "单场不限时";
  if (active && limit > 0) text += ` · 已录 ${formatDuration(active.recorded_seconds)}`;
  if (active && limit !== effective) text += " · 新设置下次生效";
  return text;
}

const WEEKDAYS = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"];

export function roomMode(room: Room): "manual" | "timed" | "all" {
  if (!room.auto_record) return "manual";
  return room.watch_schedule_enabled ? "timed" : "all";
}

export function scheduleNote(room: Room): string {
  const mode = roomMode(room);
  if (mode === "manual") return "手动录制";
  if (mode === "all") return "全天自动录制";
  const days = [...new Set(room.watch_days ?? [])].filter((d) => d >= 1 && d <= 7).sort((a, b) => a - b);
  const dayText = days.length === 7 ? "每天" : days.length === 0 ? "未选日期" : days.map((d) => WEEKDAYS[d - 1]).join("、");
  const start = room.watch_start_time || "00:00";
  const end = room.watch_end_time || "00:00";
  return start === end ? `${dayText} 全天` : `${dayText} ${start}–${end}`;
}

// --- main button ---

export function isFinishing(active: ActiveRecording | null | undefined): boolean {
  return !!active && (vocabulary.finishing_button_statuses as string[]).includes(active.finishing_status);
}

export interface MainButton {
  action: "stop" | "record";
  label: string;
}

export function mainButton(input: CardInput): MainButton {
  const { room, active } = input;
  const auto = room.auto_record;
  if (active && isFinishing(active)) return { action: "record", label: auto ? "收尾后恢复本场" : "收尾后重新录制" };
  if (active) return { action: "stop", label: active.finishing_status || (auto ? "停止本场" : "停止录制") };
  const resumable = auto && stoppedForThisLive(input) && input.monitor?.stopped_reason !== "duration_limit";
  return { action: "record", label: resumable ? "恢复本场录制" : "开始录制" };
}

export const RUNNING_PRODUCT_STATUSES = [
  "connecting", "waiting_product", "healthy", "page_monitoring", "checking_product", "delivery_retry",
  "network_fluctuation", "network_error", "reconnecting", "degraded",
];

// The header's count: a recording that has not written media yet is still
// connecting, and one that never does was no recording.
export function headerRecordingLine(active: ActiveRecording[]): string {
  const writing = active.filter((a) => a.has_written_media).length;
  if (writing > 0) return `${writing} 路正在录制`;
  return active.length > 0 ? "正在连接直播源" : "";
}

// Recordings started today that hold a file (a size on disk).
// The files started today: each part of a recording is a file, and one
// being written counts once media reached it (its row has no size yet).
export function todayRecordingCount(recordings: Recording[], now: Date, active: readonly ActiveRecording[] = []): number {
  const today = now.toDateString();
  let files = 0;
  for (const r of recordings) {
    const t = Date.parse(r.started_at);
    if (Number.isNaN(t) || new Date(t).toDateString() !== today) continue;
    const writing = active.some((a) => a.recording_id === r.id && a.has_written_media);
    if ((r.size_bytes ?? 0) <= 0 && !writing) continue;
    files += Math.max(1, Array.isArray(r.parts) ? r.parts.length : 0);
  }
  return files;
}
