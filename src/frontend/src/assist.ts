// Pure rules of the files, log, capture, product and transcript views: the
// event labels, the colour words, the watch and product texts and the
// transcript progress arithmetic.

import type { ActiveRecording, Recording, Room, WatchItem } from "./types";

export type { WatchItem } from "./types";

export const EVENT_LABELS: Record<string, string> = {
  startup: "守护启动",
  detect_start: "开始检测",
  live_detected: "检测开播",
  offline_detected: "未开播",
  detect_fail: "检测失败",
  detect_pending: "检测暂缓",
  detect_recovered: "检测恢复",
  kuaishou_fetch: "快手获取来源",
  bigo_fetch: "BIGO获取来源",
  record_start: "开始录制",
  record_preflight: "录制前检查",
  record_data: "开始写入",
  record_start_fail: "启动失败",
  manual_stop: "手动停止",
  duration_limit_stop: "时长上限",
  stream_disconnect: "直播断线",
  douyin_reconnect_prepare: "抖音重连准备",
  mp3_tail_merged: "音频分段收尾",
  mp3_tail_cleanup: "音频原片保留",
  douyin_reconnect_written: "续录已恢复",
  douyin_write_stalled: "抖音写入中断",
  douyin_reconnect_budget: "抖音重试上限",
  douyin_timestamp_corrected: "抖音时间戳已纠正",
  douyin_timestamp_cooldown: "抖音续录冷却",
  douyin_timestamp_recovery_limit: "抖音恢复暂停",
  douyin_record_partial: "抖音片段已保留",
  douyin_reconnect_source_retry: "抖音重新取源",
  douyin_reconnect_duplicate: "阻止重复续录",
  media_timestamp_summary: "时间戳提示",
  media_timestamp_recovery: "时间轴保护",
  media_timestamp_recovery_limit: "恢复冷却",
  media_timestamp_recovery_disabled: "时间轴保护",
  av_timeline_checked: "时间轴抽检",
  av_timeline_warning: "时间轴疑点",
  av_timeline_unknown: "时间轴待确认",
  record_stop_forced: "异常停止待校验",
  health_suspected: "录制健康",
  health_confirmed: "录制健康",
  health_resolve_retry: "健康确认",
  health_stream_offline: "健康确认",
  stall_recovery: "自动恢复",
  stall_recovery_start: "自动恢复",
  stall_recovery_complete: "恢复成功",
  stall_recovery_disabled: "需要关注",
  stall_recovery_limited: "恢复已暂停",
  directory_switch: "切换目录",
  disk_switch: "磁盘预警",
  disk_stop: "磁盘预警",
  low_space_stop: "安全停止",
  space_prediction: "空间预测",
  integrity_check: "完整性检测",
  repair_start: "文件修复",
  repair_no_space: "磁盘已满",
  mp4_finalized: "整理文件",
  stream_ended: "直播结束",
  record_complete: "录制完成",
  record_fail: "录制失败",
  crash_recovery: "异常恢复",
  recovery_complete: "恢复完成",
  recovery_fail: "恢复失败",
  recovery_empty: "移除空记录",
  parser_check: "解析器检查",
  parser_updated: "解析器更新",
  monitor_start: "自动值守",
  monitor_stop: "自动值守",
  settings_saved: "设置保存",
  // Codes the backend writes beyond the list above.
  command_failed: "操作失败",
  ui_render_failed: "界面刷新异常",
  ui_process_failed: "界面进程异常",
  previous_internal_panic: "上次内部异常",
  main_window_hidden: "关闭到托盘",
  app_close_requested: "关闭程序",
  app_exit_requested: "系统退出",
  shutdown_timeout: "等待收尾",
  shutdown_finalize: "安全退出",
  shutdown_finishing_left: "收尾留待下次",
  database_replaced: "数据库已另存重建",
  default_record_dir_fallback: "默认目录",
  duplicate_room: "重复主播",
  disk_status_unknown: "磁盘状态未知",
  disk_block: "磁盘空间不足",
  duplicate_recording_blocked: "阻止重复录制",
  duration_limit_updated: "时长上限更新",
  stop_request: "停止请求",
  mp4_compatibility: "兼容转换",
  mp4_compatibility_complete: "兼容转换完成",
  repair_original_retained: "保留原片",
  repair_complete: "修复完成",
  recovery_unavailable: "恢复暂缓",
  recovery_deferred: "恢复延后",
  temp_cleanup: "清理临时文件",
  part_sync_fail: "片段同步失败",
  part_seal_fail: "分段收尾失败",
  reader_drain_fail: "读取收尾失败",
  record_restart_fail: "重新录制失败",
  reconnect_resolve_start: "重新取源",
  reconnect_resolve_pending: "续录待重试",
  tk_video_missing: "TK画面缺失",
  tk_connection_ended: "TK连接结束",
  tk_reconnect_prepare: "TK重连准备",
  tk_reconnect_pending: "TK续录待重试",
  tk_recovery_cooldown: "TK恢复冷却",
  tk_record_written: "TK续录已恢复",
  tk_record_stable: "TK写入稳定",
  taobao_fetch: "淘宝获取来源",
  audio_listener_start: "打开声音",
  audio_listener_stop: "关闭声音",
  review_started: "逐字稿开始",
  review_finished: "逐字稿结束",
  review_cpu_fallback: "兼容识别",
  review_store_error: "逐字稿保存失败",
  wechat_watch_bound: "视频号绑定",
  wechat_watch_state: "视频号值守",
  product_snapshot_error: "商品状态异常",
  product_enable_start_failed: "商品记录未启动",
  product_observer_start_error: "商品观察失败",
  product_capture_recovered: "商品数据已补传",
  product_switch: "商品切换",
  product_capture_gap: "商品记录缺口",
  product_probe_state: "商品统计",
  product_observer_reconnect: "商品观察重连",
  product_observer_disabled: "商品功能降级",
  product_store_error: "商品保存待重试",
  product_queued: "商品排队",
  product_queued_start_failed: "商品排队启动失败",
  product_manual_start: "商品记录开始",
  product_auto_start: "商品记录开始",
  product_login_check_failed: "抖音登录待确认",
  product_not_logged_in: "抖音未登录",
  product_login_ready: "抖音已登录",
  product_logout: "抖音已退出",
  product_queue_cancelled: "商品排队取消",
  product_manual_stop: "商品记录停止",
  product_export_complete: "商品记录导出",
  product_no_events: "无商品记录",
  product_export_failed: "商品导出失败",
};

export function eventLabel(code: string): string {
  return Object.prototype.hasOwnProperty.call(EVENT_LABELS, code) ? EVENT_LABELS[code] : code;
}

// --- files view ---

export const ACTIVE_RECORDING_STATUSES = ["录制中", "续录中", "自动恢复中", "收尾中", "校验中", "修复中", "兼容处理中"];

export function isActiveRecordingStatus(status: string): boolean {
  return ACTIVE_RECORDING_STATUSES.includes(status);
}

export function shownFile(rec: Pick<Recording, "parts" | "file_path">): string {
  const parts = Array.isArray(rec.parts) ? (rec.parts as string[]) : [];
  return parts.length > 0 ? parts[0] : String(rec.file_path ?? "");
}

export function fileName(path: string): string {
  const parts = String(path || "").split(/[\\/]/);
  return parts[parts.length - 1] || path;
}

export function isMp3(path: string): boolean {
  return /\.mp3$/i.test(path);
}

// The look of a transcode job's state pill.
export function transcodeLook(status: string): "success" | "error" | "working" | "queued" | "neutral" {
  if (status === "完成") return "success";
  if (status === "失败") return "error";
  if (status === "转码中" || status === "校验中") return "working";
  if (status === "已取消" || status.startsWith("已是")) return "neutral";
  return "queued";
}

// The colour of a recording's integrity line.
export function integrityLook(text: string): "checking" | "ok" | "bad" {
  if (text.includes("兼容转换未完成")) return "checking";
  if (text.includes("播放抽检通过") || text === "完整" || text === "修复成功") return "ok";
  if (text === "检测中" || text === "待检测") return "checking";
  return "bad";
}

export function recordingPillLook(status: string): "success" | "neutral" {
  return ["完成", "异常恢复", "空间不足已停止"].includes(status) ? "success" : "neutral";
}

export function transcodeToast(count: number, deleteSource: boolean): string {
  return `已加入 ${count} 个转码任务${deleteSource ? "，校验成功后删除源文件" : ""}`;
}

export interface BackupImportResult {
  imported_rooms: number;
  updated_rooms: number;
  automatic_backup_path: string;
  changed_settings?: string[];
  room_record_dirs?: string[];
}

// The settings whose change the user must see after importing a file from
// elsewhere; the others are only counted.
const NOTABLE_SETTINGS: [string[], string][] = [
  [["record_dir"], "录制目录"],
  [["fallback_record_dir"], "备用录制目录"],
  [["proxy"], "代理"],
  [["webhook_enabled", "webhook_kind", "webhook_url"], "Webhook 通知"],
  [["autostart_enabled"], "开机自动启动"],
];

export function importBackupToast(result: BackupImportResult): string {
  let text = `导入完成：新增 ${result.imported_rooms}，更新 ${result.updated_rooms}`;
  const changed = result.changed_settings ?? [];
  const named = NOTABLE_SETTINGS.filter(([keys]) => keys.some((k) => changed.includes(k))).map(([, label]) => label);
  const others = changed.filter((k) => !NOTABLE_SETTINGS.some(([keys]) => keys.includes(k))).length;
  if (others > 0) named.push(`其他 ${others} 项设置`);
  if (named.length > 0) text += `；已更改：${named.join("、")}`;
  const folders = result.room_record_dirs ?? [];
  if (folders.length > 0) text += `；主播专属目录：${folders.join("、")}`;
  return text;
}

// --- WeChat Channels watch ---

export const UNBOUND_WATCH_DETAIL = "请到“捕获 → 视频号辅助值守”绑定主播主页，当前尚未监控。";

export function defaultWatchItem(room: Pick<Room, "id" | "name" | "auto_record">): WatchItem {
  return {
    room_id: room.id,
    name: room.name,
    interval_seconds: 180,
    bound: false,
    enabled: room.auto_record,
    state: "unbound",
    detail: UNBOUND_WATCH_DETAIL,
    last_checked_at: "",
  };
}

export interface WatchStateInput {
  item: Pick<WatchItem, "bound" | "state">;
  enabled: boolean; // the room's auto_record
  active?: Pick<ActiveRecording, "finishing_status" | "has_written_media" | "size_bytes"> | null;
  stoppedForThisLive?: boolean;
}

export function watchStateText(input: WatchStateInput): string {
  const { item, active } = input;
  if (active) {
    if (active.finishing_status) return active.finishing_status;
    if (active.has_written_media && active.size_bytes > 0) return "正在录制";
    return "正在连接录像 · 尚未确认写入";
  }
  if (item.bound && input.enabled) {
    if (input.stoppedForThisLive) return "本场已停止 · 等待下一场";
    if (item.state === "waiting") return "自动值守 · 等待开播";
    if (item.state === "live") return "已开播 · 等待录像写入";
    return "自动值守 · 状态确认中";
  }
  if (item.bound) return "后续值守已暂停";
  return item.state === "needs_attention" ? "值守已暂停 · 需要处理" : "需要绑定主页 · 尚未监控";
}

export function watchSummary(items: Pick<WatchItem, "bound" | "state">[], error: string, statusError: string): string {
  if (error || statusError || items.some((i) => i.state === "needs_attention" || !i.bound)) return "有待处理的提示，展开查看";
  if (items.length > 0) return `已有${items.length}个值守任务，展开查看`;
  return "需要自动检查开播时再展开设置";
}

// The card of a watch room: its label, hover detail and notice.
export function watchCardInfo(input: WatchStateInput & { lastError: string; detail: string }): { label: string; detail: string; notice: string } {
  const label =
    input.lastError.includes("安全复核") && !input.active && input.item.bound ? "自动值守 · 等待复核" : watchStateText(input);
  return { label, detail: input.lastError || input.detail, notice: input.item.bound ? "" : input.detail };
}

export function watchIntervalLine(item: Pick<WatchItem, "interval_seconds" | "last_checked_at">, localTime: (t: string) => string): string {
  const head = `每${Math.round(item.interval_seconds / 60)}分钟检查`;
  return item.last_checked_at ? `${head} · 最近检查 ${localTime(item.last_checked_at)}` : `${head} · 尚未完成开播检查`;
}

// --- product tracking ---

export function productWaitText(waitSeconds: number): string {
  const s = Math.max(0, Math.floor(waitSeconds || 0));
  if (s < 60) return "等待期间尚未采集商品";
  const minutes = Math.floor(s / 60);
  if (minutes < 60) return `已等待${minutes}分钟，等待期间未采集商品`;
  return `已等待${Math.floor(minutes / 60)}小时${minutes % 60}分钟，等待期间未采集商品`;
}

const PRODUCT_STATUS_TEXTS: Record<string, string> = {
  completed: "已完成",
  healthy: "记录中",
  page_monitoring: "页面确认中",
  waiting_product: "等待商品",
  connecting: "连接中",
  reconnecting: "重连中 · 记录可能不完整",
  export_failed: "导出失败",
  paused: "已暂停",
  not_logged_in: "未登录",
  login_expired: "登录失效",
  network_error: "网络异常 · 记录可能不完整",
  network_fluctuation: "网络波动",
  incompatible: "页面不兼容",
  degraded: "记录可能不完整",
  no_events: "未收到商品数据",
  checking_product: "采集待核验 · 正在恢复",
  delivery_retry: "数据待保存 · 正在重传",
};

export function productHistoryStatus(status: string, eventCount: number): string {
  if (eventCount === 0 && (status === "completed" || status === "no_events")) return "未收到商品数据";
  const text = PRODUCT_STATUS_TEXTS[status] ?? "已结束";
  return eventCount === 0 ? `${text} · 未收到商品数据` : text;
}

// HH:MM:SS of a millisecond count (whole seconds, rounded down).
export function clockText(ms: number | null | undefined): string {
  const total = Math.max(0, Math.floor((ms ?? 0) / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

// --- transcripts ---

const JOB_STATUS_WORDS: Record<string, string> = {
  queued: "排队中",
  running: "生成中",
  completed: "已完成",
  failed: "生成失败",
  cancelled: "已取消",
  interrupted: "上次中断",
};

export function reviewStatusWord(status: string): string {
  return JOB_STATUS_WORDS[status] ?? "状态异常";
}

export interface ReviewJob {
  id: string;
  recording_id: string;
  file_path: string;
  status: string;
  processed_ms: number;
  total_ms: number;
  segment_count: number;
  error: string;
  created_at: string;
  updated_at: string;
  room_id: string;
  room_name: string;
  platform: string;
  started_at: string;
}

export interface ReviewRuntime {
  job_id: string;
  elapsed_ms: number;
  processed_ms: number;
  total_ms: number;
  backend: string;
  threads?: number;
  fallback: boolean;
}

export function reviewPercent(job: Pick<ReviewJob, "status" | "processed_ms" | "total_ms">): number | null {
  if (job.status === "completed") return 100;
  if (job.status === "queued") return 0;
  if (job.total_ms > 0) return Math.min(99, Math.floor((job.processed_ms / job.total_ms) * 100));
  return null;
}

export function reviewProgressTitle(job: Pick<ReviewJob, "status" | "processed_ms" | "total_ms">): string {
  if (job.status === "completed") return "生成完成，可查看并导出简体逐字稿";
  if (job.status === "queued") return "排队中，等待前一任务释放识别资源";
  if (job.status !== "running") return reviewStatusWord(job.status);
  if (!job.processed_ms) return "正在准备模型、识别首段，请稍候";
  if (reviewPercent(job) === 99) return "正在完成最后阶段，请稍候";
  return "正在生成简体逐字稿";
}

export function reviewSpeedText(speed: number): string {
  return speed < 1 ? speed.toFixed(2) : speed.toFixed(1);
}

// The runtime line of the progress block: elapsed time, the compute path,
// the speed and the remaining time. Empty when the runtime is not this job's.
export function reviewRuntimeLine(job: Pick<ReviewJob, "id" | "status">, runtime: ReviewRuntime | null): string {
  if (!runtime || runtime.job_id !== job.id || !(runtime.elapsed_ms > 0)) return "";
  const parts = [`已用 ${clockText(runtime.elapsed_ms)}`];
  if (runtime.backend === "cuda") parts.push("显卡加速");
  if (runtime.fallback) parts.push("已切换兼容识别");
  if (job.status === "running" && runtime.processed_ms >= 60_000) {
    const speed = runtime.processed_ms / runtime.elapsed_ms;
    parts.push(`约 ${reviewSpeedText(speed)} 倍速`);
    if (runtime.total_ms > runtime.processed_ms) parts.push(`预计剩余 ${clockText((runtime.total_ms - runtime.processed_ms) / speed)}`);
    else parts.push("正在估算剩余时间");
  }
  return parts.join(" · ");
}

export function reviewProcessedLine(job: Pick<ReviewJob, "processed_ms" | "total_ms" | "segment_count">): string {
  let line = `已处理 ${clockText(job.processed_ms)}`;
  if (job.total_ms > 0) line += ` / 总时长 ${clockText(job.total_ms)}`;
  if (job.segment_count > 0) line += ` · ${job.segment_count} 段`;
  return line;
}

export interface FileChoice {
  key: string;
  recordingId: string;
  path: string;
  roomName: string;
  startedAt: string;
  roomId: string;
  platform: string;
  sequence: number;
}

const REVIEW_EXTENSIONS = /\.(mp4|mkv|flv|ts|mov|webm|mp3)$/i;
export const FILE_BATCH = 200;

// The files of the recordings in scope that a transcript may be made of.
export function reviewFileChoices(recordings: Recording[], offset: number): FileChoice[] {
  const seen = new Set<string>();
  const all: FileChoice[] = [];
  for (const rec of recordings) {
    if (!rec.ended_at || isActiveRecordingStatus(rec.status)) continue;
    const parts = Array.isArray(rec.parts) && rec.parts.length > 0 ? (rec.parts as string[]) : [String(rec.file_path ?? "")];
    parts.forEach((path, index) => {
      if (!path || path.includes("%") || !REVIEW_EXTENSIONS.test(path) || seen.has(path)) return;
      seen.add(path);
      all.push({
        key: `${rec.id}:${index}`,
        recordingId: rec.id,
        path,
        roomName: rec.room_name,
        startedAt: rec.started_at,
        roomId: rec.room_id,
        platform: String(rec.platform ?? ""),
        sequence: index + 1,
      });
    });
  }
  return all.slice(offset, offset + FILE_BATCH);
}

// A local wall-clock text YYYY-MM-DD HH:MM:SS.
export function fullDateTime(value: string): string {
  const t = Date.parse(value);
  if (!value || Number.isNaN(t)) return value;
  const d = new Date(t);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// The player's source: the address the backend answers for the session, or
// the scheme address of the job.
export function reviewMediaUrl(answer: unknown, jobId: string, session: string): string {
  if (typeof answer === "string" && answer.trim()) {
    const base = answer.trim();
    if (/[?&]session=/.test(base)) return base;
    return `${base}${base.includes("?") ? "&" : "?"}session=${encodeURIComponent(session)}`;
  }
  return `review-media://localhost/${encodeURIComponent(jobId)}?session=${encodeURIComponent(session)}`;
}

// --- login panels ---

export interface LoginPollRule {
  everyMs: number;
  // whether a poll is due at all for this status
  wanted: (status: { status: string; window_open?: boolean }) => boolean;
}

export const LOGIN_POLL_RULES: Record<string, LoginPollRule> = {
  tiktok: { everyMs: 5000, wanted: (s) => !!s.window_open || s.status === "checking" || s.status === "clearing" },
  kuaishou: { everyMs: 5000, wanted: () => true },
  taobao: { everyMs: 5000, wanted: () => true },
  bigo: { everyMs: 4000, wanted: (s) => !!s.window_open || s.status === "pending" || s.status === "clearing" },
};

export function loginPollDue(platform: string, status: { status: string; window_open?: boolean }, lastPoll: number, now: number): boolean {
  const rule = LOGIN_POLL_RULES[platform];
  if (!rule || !rule.wanted(status)) return false;
  return now - lastPoll >= rule.everyMs;
}
