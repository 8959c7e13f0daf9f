// Display formats shared by every view.

export function escapeHtml(value: unknown): string {
  return String(value ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function formatSize(bytes: number | null | undefined): string {
  if (!bytes || !Number.isFinite(bytes) || bytes <= 0) return "—";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return unit < 2 ? `${Math.round(value)} ${units[unit]}` : `${value.toFixed(1)} ${units[unit]}`;
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function formatElapsed(startedAt: string, endedAt?: string | null, now: number = Date.now()): string {
  const start = Date.parse(startedAt);
  if (!startedAt || Number.isNaN(start)) return "正在录制";
  const endParsed = endedAt ? Date.parse(endedAt) : NaN;
  const end = Number.isNaN(endParsed) ? now : endParsed;
  const total = Math.max(0, Math.floor((end - start) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return `${two(h)}:${two(m)}:${two(s)}`;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.floor(seconds || 0));
  if (total === 0) return "0分钟";
  if (total < 60) return "不足1分钟";
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  if (h > 0 && m > 0) return `${h}小时${m}分`;
  if (h > 0) return `${h}小时`;
  return `${m}分钟`;
}

export function formatBitrate(bps: number): string {
  if (!bps || bps <= 0) return "等待码率";
  if (bps >= 1_000_000) return `${(bps / 1_000_000).toFixed(1)} Mbps`;
  return `${Math.round(bps / 1000)} Kbps`;
}

export function formatDateTime(value: string): string {
  const t = Date.parse(value);
  if (!value || Number.isNaN(t)) return value;
  const d = new Date(t);
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function shortFolder(folder: string): string {
  const chars = Array.from(folder || "");
  if (chars.length === 0) return "默认录制目录";
  if (chars.length <= 34) return folder;
  return `${chars.slice(0, 16).join("")}…${chars.slice(-15).join("")}`;
}

const PLATFORM_NAMES: Record<string, string> = {
  direct: "直播流",
  douyin: "抖音",
  kuaishou: "快手",
  bilibili: "哔哩哔哩",
  wechat: "视频号",
  douyu: "斗鱼",
  huya: "虎牙",
  twitch: "Twitch",
  tiktok: "TikTok",
  bigo: "BIGO",
  rednote: "小红书",
  taobao: "淘宝",
  youtube: "YouTube",
  unknown: "待识别",
};

export function platformName(platform: string): string {
  return PLATFORM_NAMES[platform] ?? platform;
}

export const QUALITY_OPTIONS: [string, string][] = [
  ["OD", "原画"],
  ["UHD", "超清"],
  ["HD", "高清"],
  ["SD", "标清"],
];

export const FORMAT_OPTIONS: [string, string][] = [
  ["mp4", "MP4"],
  ["ts", "TS"],
  ["flv", "FLV"],
  ["mkv", "MKV"],
  ["mp3", "MP3（仅音频）"],
];

export function qualityName(quality: string): string {
  return QUALITY_OPTIONS.find(([k]) => k === quality)?.[1] ?? quality;
}

export function qualityFormatLabel(quality: string, format: string): string {
  if (format === "mp3") return "MP3（仅音频）";
  return `${qualityName(quality)} · ${String(format || "").toUpperCase()}`;
}

// A failure from the bridge: an Error's message, or the text with one pair of
// surrounding double quotes taken off.
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) return String((error as { message: unknown }).message);
  let text = String(error ?? "");
  if (text.startsWith('"')) text = text.slice(1);
  if (text.endsWith('"')) text = text.slice(0, -1);
  return text;
}
