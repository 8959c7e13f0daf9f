// Pure form rules: the import summary, the settings record built from the
// settings form, and the checks and arguments of the room policy dialog.

import type { ImportRoomsResult, Settings } from "./types";

export interface Toast {
  text: string;
  kind: "default" | "success" | "error";
}

export function importSummary(result: ImportRoomsResult | null | undefined, autoRecord: boolean): Toast {
  const added = result?.added ?? 0;
  const skipped = result?.skipped_duplicates ?? 0;
  const pending = result?.pending_identity ?? 0;
  const failed = result?.failed_inputs ?? 0;
  const message = result?.message ?? "";
  if (added > 0) {
    let text = `已保存 ${added} 个任务`;
    if (pending > 0) {
      text += `，其中 ${pending} 个抖音号尚未定位，识别前无法录制；`;
      text += autoRecord ? "自动模式会继续重试" : "可点任务中的“识别抖音号”重试";
      text += "，也可改用主播主页链接";
    }
    if (skipped > 0) text += `，已跳过 ${skipped} 个重复直播间`;
    if (failed > 0) text += `，${failed} 行无法识别`;
    if (pending === 0) text += autoRecord ? "，正在自动检测开播" : "；默认手动录制，可在任务模式中开启自动录制";
    if (message) text += `；${message}`;
    return { text, kind: "success" };
  }
  if (skipped > 0) return { text: `没有新增，已跳过 ${skipped} 个重复直播间`, kind: "success" };
  return { text: message || "没有新增直播间，请检查链接或抖音号是否有效", kind: "error" };
}

export const NOTIFICATION_EVENTS = ["live", "start", "complete", "fail"] as const;

// Values of the settings form: texts of the fields, ticks of the switches.
export interface SettingsFormValues {
  text: Record<string, string>;
  checked: Record<string, boolean>;
}

function numberOr(text: string | undefined, fallback: number): number {
  const t = (text ?? "").trim();
  if (t === "") return fallback;
  const v = Number(t);
  return Number.isFinite(v) ? v : fallback;
}

export function buildSettingsRecord(current: Settings, form: SettingsFormValues): Settings {
  const t = (k: string) => form.text[k] ?? "";
  const c = (k: string) => !!form.checked[k];
  // The field's number, or the default when the field is empty.
  const vd = (k: string, d: number) => numberOr(t(k), d);
  return {
    ...current,
    record_dir: t("record_dir"),
    proxy: t("proxy"),
    fallback_record_dir: t("fallback_record_dir"),
    webhook_url: t("webhook_url").trim(),
    record_format: t("record_format") || "mp4",
    quality: t("quality") || "OD",
    webhook_kind: t("webhook_kind") || "wechat",
    low_space_action: t("low_space_action") === "switch" ? "switch" : "stop",
    segment_enabled: c("segment_enabled"),
    auto_transfer: c("auto_transfer"),
    system_notifications: c("system_notifications"),
    webhook_enabled: c("webhook_enabled"),
    minimize_to_tray: c("minimize_to_tray"),
    autostart_enabled: c("autostart_enabled"),
    auto_reconnect: c("auto_reconnect"),
    stall_recovery_enabled: c("stall_recovery_enabled"),
    integrity_check: c("integrity_check"),
    mp4_compatibility: c("mp4_compatibility"),
    auto_repair: c("auto_repair"),
    segment_seconds: Math.max(60, vd("segment_minutes", 60) * 60),
    check_interval_seconds: Math.max(5, vd("check_interval_seconds", 15)),
    retry_count: Math.max(0, vd("retry_count", 3)),
    max_hours: Math.max(0, vd("max_hours", 0)),
    min_free_space_gb: Math.max(0.5, vd("min_free_space_gb", 5)),
    expected_recording_hours: Math.max(0.25, vd("expected_recording_hours", 4)),
    estimated_bitrate_mbps: Math.max(0.5, vd("estimated_bitrate_mbps", 6)),
    reconnect_delay_seconds: Math.max(2, vd("reconnect_delay_seconds", 8)),
    reconnect_max_attempts: Math.max(1, vd("reconnect_max_attempts", 10)),
    notification_events: NOTIFICATION_EVENTS.filter((e) => c(`notification_event_${e}`)),
    rednote_browser_assistance_enabled: false,
  };
}

// --- room policy dialog ---

export interface PolicyFormValues {
  mode: "manual" | "all" | "timed";
  currentScheduleEnabled: boolean;
  name: string;
  groupName: string;
  tagsText: string;
  quality: string;
  recordFormat: string;
  recordDir: string;
  templateId: string;
  segmentMode: string;
  segmentMinutes: string;
  maxDurationMode: string;
  maxHours: string;
  maxMinutes: string;
  notificationMode: string;
  notificationEvents: string[];
  watchStartTime: string;
  watchEndTime: string;
  watchDays: number[];
  productTrackingMode: string;
}

export interface PolicyCalls {
  metadata: { name: string; groupName: string; tags: string[] };
  options: { quality: string; recordFormat: string };
  policy: {
    recordDir: string;
    segmentMode: string;
    segmentSeconds: number;
    maxDurationMode: string;
    maxRecordingSeconds: number;
    notificationMode: string;
    notificationEvents: string[];
    templateId: string;
    watchScheduleEnabled: boolean;
    watchStartTime: string;
    watchEndTime: string;
    watchDays: number[];
    productTrackingMode: string;
  };
  auto: { enabled: boolean };
}

export function splitTags(text: string): string[] {
  return text
    .split(/[,，、;；]/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/;

// Checks the dialog's values and builds the arguments of the four saving
// commands; a refusal is the sentence the page shows.
export function buildPolicyCalls(v: PolicyFormValues): { ok: true; calls: PolicyCalls } | { ok: false; error: string } {
  // The backend takes whole seconds only: a fractional minute would fail there
  // after the name and quality were already saved.
  const segmentText = (v.segmentMinutes ?? "").trim();
  if (v.segmentMode === "on" && segmentText !== "" && !Number.isInteger(Number(segmentText)))
    return { ok: false, error: "每段时长请填写整数分钟" };
  const segmentSeconds = v.segmentMode === "on" ? Math.max(60, numberOr(v.segmentMinutes, 0) * 60) : 0;
  const hoursRaw = Number(v.maxHours.trim() === "" ? NaN : v.maxHours);
  const minutesRaw = Number(v.maxMinutes.trim() === "" ? NaN : v.maxMinutes);
  if (!Number.isFinite(hoursRaw) || !Number.isFinite(minutesRaw)) return { ok: false, error: "请填写正确的单场最长录制时长" };
  if (v.maxDurationMode === "custom" && (!Number.isInteger(hoursRaw) || !Number.isInteger(minutesRaw)))
    return { ok: false, error: "单场最长录制时长请填写整数小时和分钟" };
  const hours = Math.max(0, Math.floor(hoursRaw));
  const minutes = Math.max(0, Math.floor(minutesRaw));
  if (hours > 168 || minutes > 59) return { ok: false, error: "单场最长录制时长最多为 168 小时，分钟应为 0–59" };
  const custom = v.maxDurationMode === "custom";
  const maxSeconds = custom ? hours * 3600 + minutes * 60 : 0;
  if (maxSeconds > 604_800) return { ok: false, error: "单场最长录制时长最多为 168 小时" };
  if (custom && maxSeconds < 60) return { ok: false, error: "单场最长录制时长至少为 1 分钟" };
  const events = ["live", "start", "complete", "fail"].filter((e) => v.notificationEvents.includes(e));
  const scheduleEnabled = v.mode === "manual" ? v.currentScheduleEnabled : v.mode === "timed";
  if (!HHMM.test(v.watchStartTime) || !HHMM.test(v.watchEndTime)) return { ok: false, error: "请填写正确的值守开始和结束时间" };
  const days = [...new Set(v.watchDays)].sort((a, b) => a - b);
  if (scheduleEnabled && days.length === 0) return { ok: false, error: "请至少选择一个值守日期。" };
  return {
    ok: true,
    calls: {
      metadata: { name: v.name, groupName: v.groupName, tags: splitTags(v.tagsText) },
      options: { quality: v.quality, recordFormat: v.recordFormat },
      policy: {
        recordDir: v.recordDir,
        segmentMode: v.segmentMode,
        segmentSeconds,
        maxDurationMode: v.maxDurationMode,
        maxRecordingSeconds: maxSeconds,
        notificationMode: v.notificationMode,
        notificationEvents: events,
        templateId: v.templateId,
        watchScheduleEnabled: scheduleEnabled,
        watchStartTime: v.watchStartTime,
        watchEndTime: v.watchEndTime,
        watchDays: days,
        productTrackingMode: v.productTrackingMode,
      },
      auto: { enabled: v.mode !== "manual" },
    },
  };
}

// The assistant notice is hidden while the stored time lies within the next
// seven days; anything else (unreadable, past, too far ahead) shows it.
export const NOTICE_KEY = "revuzoz-recorder.assistant-notice-until";
export const NOTICE_SPAN_MS = 10_080 * 60_000;

export function noticeHiddenUntilValid(stored: string | null, now: number): boolean {
  if (stored === null || !/^\d+$/.test(stored.trim())) return false;
  const v = Number(stored);
  return now < v && v <= now + NOTICE_SPAN_MS;
}
