// Markup of the files view with its transcode centre, the event log, the
// capture view with the WeChat Channels watch panel, and the product records.

import {
  clockText,
  defaultWatchItem,
  eventLabel,
  fileName,
  integrityLook,
  isActiveRecordingStatus,
  isMp3,
  productHistoryStatus,
  productWaitText,
  recordingPillLook,
  shownFile,
  transcodeLook,
  watchIntervalLine,
  watchStateText,
  watchSummary,
} from "./assist";
import { escapeHtml as e, formatBitrate, formatDateTime, formatElapsed, formatSize, platformName, qualityFormatLabel } from "./format";
import { healthText, isWatchRoom, mainButton } from "./rules";
import type { ProductEventRow, Recording, Room, SelfCheckItem, ViewModel, WatchItem, WatchPanelState } from "./types";

export type { ProductEventRow, SelfCheckItem, WatchPanelState } from "./types";

export interface TranscodeJob {
  id: string;
  input_path: string;
  output_path: string;
  mode: string;
  status: string;
  delete_source: boolean;
  output_size_bytes: number;
  error: string;
  created_at: string;
  processed_ms?: number;
  total_ms?: number;
  started_at?: string;
}

export interface EventRow {
  id?: number;
  timestamp: string;
  level: string;
  event: string;
  room_id: string;
  room_name: string;
  message: string;
  details: string;
}

export function newWatchPanel(): WatchPanelState {
  return { items: [], name: "", interval: 180, consent: false, busy: false, error: "", statusError: "", expanded: false };
}

const disabled = (off: boolean) => (off ? " disabled" : "");

// --- files view ---

// The share of the source's length converted; none while the length is unknown.
export function transcodePercent(job: TranscodeJob): number | null {
  const total = Number(job.total_ms ?? 0);
  if (!(total > 0)) return null;
  return Math.min(100, Math.floor((Number(job.processed_ms ?? 0) / total) * 100));
}

function transcodeCentre(c: ViewModel): string {
  const jobs = c.snapshot.transcodes as TranscodeJob[];
  const list = jobs
    .map((job) => {
      let line = job.mode === "h264" ? "H264 MP4" : "无损 MP4";
      if (job.delete_source) line += " · 成功后删除源文件";
      if (job.output_size_bytes > 0) line += ` · ${formatSize(job.output_size_bytes)}`;
      const percent = transcodePercent(job);
      const converting = job.status === "转码中";
      const progress = converting
        ? `<small class="transcode-progress">${e([percent === null ? "正在读取时长" : `${percent}%`, job.started_at ? `已用 ${formatElapsed(job.started_at)}` : ""].filter(Boolean).join(" · "))}</small><div class="bar"><span style="width:${percent ?? 0}%"></span></div>`
        : "";
      // A source that needed no copy is told so plainly, not as a fault.
      const note = job.status.startsWith("已是") ? `<small>${e(job.error)}</small>` : job.error ? `<small class="error-text">${e(job.error)}</small>` : "";
      const cancel = job.status === "排队中" || converting;
      return `<div class="transcode-job" data-job="${e(job.id)}">
  <span class="pill ${transcodeLook(job.status)}">${e(job.status)}</span>
  <div class="job-text"><strong>${e(fileName(job.input_path))}</strong><small>${e(line)}</small>${progress}${note}</div>
  ${job.status === "完成" ? `<button class="btn small" data-action="open-transcode" data-job="${e(job.id)}">打开文件</button>` : ""}
  ${cancel ? `<button class="btn small" data-action="cancel-transcode" data-job="${e(job.id)}">取消</button>` : ""}
</div>`;
    })
    .join("");
  return `
<section class="panel transcode-centre">
  <header class="panel-head"><div><h2>视频转码中心</h2><p>拖入文件，或批量扫描 TS、FLV、MKV</p></div>
    <div class="row">
      <select data-action="transcode-mode">${[["remux", "无损转 MP4"], ["h264", "转 H264 MP4"]].map(([v, l]) => `<option value="${v}"${c.transcodeMode === v ? " selected" : ""}>${l}</option>`).join("")}</select>
      <label class="chip"><input type="checkbox" data-action="transcode-delete" ${c.deleteSourceAfterTranscode ? "checked" : ""} />校验成功后删除源文件</label>
    </div>
  </header>
  <div class="drop-zone"><strong>把视频文件拖到这里</strong><p>支持 TS、FLV、MKV、MP4、MOV；同时处理 2 个任务</p>
    <div class="row"><button class="btn" data-action="choose-transcode-files">选择文件</button><button class="btn" data-action="scan-transcode-dir">扫描文件夹</button></div>
  </div>
  ${list ? `<div class="transcode-list">${list}</div>` : ""}
</section>`;
}

function recordingRow(rec: Recording): string {
  const file = shownFile(rec);
  const active = isActiveRecordingStatus(rec.status);
  const parts = Array.isArray(rec.parts) ? rec.parts.length : 0;
  let line = `${rec.room_name} · ${platformName(String(rec.platform ?? ""))} · ${formatDateTime(rec.started_at)}`;
  if (parts > 1) line += ` · ${parts} 段`;
  const disconnects = Number(rec.disconnect_count ?? 0);
  if (disconnects > 0) line += ` · 断线 ${disconnects} 次`;
  const integrity = String(rec.integrity_status ?? "");
  const error = String(rec.error ?? "");
  const mp3 = isMp3(file);
  const waitHover = active ? ` title="请等待录像收尾和校验完成，不要提前复制发送"` : "";
  const id = e(rec.id);
  return `<article class="recording-row" data-recording="${id}">
  <button class="file-icon" data-action="open-recording-file" data-path="${e(file)}" title="${active ? "请等待录像收尾和校验完成" : "播放"}"${disabled(active)}>${mp3 ? "♪" : "▶"}</button>
  <div class="recording-text">
    <strong class="file-name">${e(fileName(file))}</strong>
    <small>${e(line)}</small>
    ${integrity ? `<small class="integrity ${integrityLook(integrity)}">完整性：${e(integrity)}</small>` : ""}
    ${error ? `<small class="error-text">${e(error)}</small>` : ""}
  </div>
  <span class="size">${e(formatSize(Number(rec.size_bytes ?? 0)))}</span>
  <span class="pill ${recordingPillLook(rec.status)}">${e(rec.status)}</span>
  <div class="row-actions">
    <button class="btn small" data-action="open-recording-file" data-path="${e(file)}"${disabled(active)}${waitHover}>打开</button>
    <button class="btn small" data-action="reveal-recording" data-path="${e(file)}">位置</button>
    <button class="btn small" data-action="recording-review" data-recording="${id}"${disabled(active || !rec.ended_at)}>复盘</button>
    ${
      mp3
        ? ""
        : `<button class="btn small" data-action="transcode-remux" data-recording="${id}"${disabled(active)}>转 MP4</button>
    <button class="btn small" data-action="transcode-h264" data-recording="${id}" title="转换为更通用的 H264/AAC MP4，保留原录像"${disabled(active)}>兼容转换</button>`
    }
    <button class="btn small danger" data-action="delete-recording" data-recording="${id}" title="删除">×</button>
  </div>
</article>`;
}

export function recordingsMarkup(c: ViewModel): string {
  const recs = c.snapshot.recordings;
  const body = recs.length
    ? recs.map(recordingRow).join("")
    : `<div class="empty"><h3>暂无录制文件</h3><p>主播开播并录制后，文件会显示在这里</p></div>`;
  return `${transcodeCentre(c)}
<section class="panel recent-recordings">
  <header class="panel-head"><div><h2>最近录制</h2><p>共 ${recs.length} 个录像</p></div><button class="btn" data-action="open-record-dir">打开目录</button></header>
  <div class="recording-list">${body}</div>
</section>`;
}

// --- event log ---

export function logsMarkup(c: ViewModel): string {
  const rows = c.snapshot.event_logs as EventRow[];
  const warnings = rows.filter((r) => r.level === "warning").length;
  const errors = rows.filter((r) => r.level === "error").length;
  const list = rows.length
    ? rows
        .map(
          (r) => `<div class="event-row level-${e(r.level)}">
  <span class="event-time">${e(formatDateTime(r.timestamp))}</span>
  <span class="event-label">${e(eventLabel(r.event))}</span>
  <div class="event-text"><span>${e(r.room_name ? `${r.room_name} · ${r.message}` : r.message)}</span>${r.details ? `<small class="selectable">${e(r.details)}</small>` : ""}</div>
</div>`,
        )
        .join("")
    : `<div class="empty"><h3>暂无事件日志</h3><p>启动检测、录制或完整性修复后会显示在这里</p></div>`;
  return `
<section class="log-summary">
  <div class="stat"><span>最近事件</span><b>${rows.length}</b></div>
  <div class="stat warning"><span>提醒</span><b>${warnings}</b></div>
  <div class="stat error"><span>错误</span><b>${errors}</b></div>
  <div class="row"><button class="btn" data-action="clear-logs"${disabled(rows.length === 0)}>清空日志</button><button class="btn" data-action="export-diagnostics">导出诊断信息</button></div>
</section>
<div class="event-list" id="event-list">${list}</div>`;
}

// --- capture view ---

export function capturedRooms(c: ViewModel): Room[] {
  return c.snapshot.rooms.filter((r) => r.platform === "wechat" && !isWatchRoom(r));
}

function latestRecording(c: ViewModel, roomId: string): Recording | undefined {
  return c.snapshot.recordings.find((r) => r.room_id === roomId);
}

function captureCard(c: ViewModel, room: Room): string {
  const s = c.snapshot;
  const active = s.active.find((a) => a.room_id === room.id) ?? null;
  const thumb = c.thumbnails.get(room.id);
  const picture = thumb ? `<img src="${e(thumb)}" alt="${e(`${room.name}直播缩略图`)}" />` : `<span class="placeholder">正在获取画面</span>`;
  const button = mainButton({ room, active });
  const mainBtn =
    button.action === "stop"
      ? `<button class="btn danger" data-action="stop" data-room="${e(room.id)}">${e(button.label)}</button>`
      : `<button class="btn primary" data-action="record" data-room="${e(room.id)}">${e(button.label)}</button>`;
  const latest = latestRecording(c, room.id);
  const line = active
    ? formatBitrate(active.bitrate_bps)
    : latest
      ? `${formatDateTime(latest.started_at)} · ${formatSize(Number(latest.size_bytes ?? 0))}`
      : "等待录制";
  const isHttp = /^https?:\/\//i.test(room.source.trim());
  const listening = s.audio_room_id === room.id;
  const listen =
    active && isHttp
      ? `<button class="btn small" data-action="${listening ? "listen-stop" : "listen-start"}" data-room="${e(room.id)}">${listening ? "关闭声音" : "收听"}</button>`
      : "";
  const open =
    !active && latest && latest.status === "完成"
      ? `<button class="btn small" data-action="open-recording-file" data-path="${e(shownFile(latest))}">打开文件</button>`
      : "";
  return `<article class="capture-card" data-room-id="${e(room.id)}">
  <div class="picture">${picture}<span class="state-badge">${e(active ? healthText(active) : "已捕获")}</span>${active ? `<span class="rec-meta">${e(formatElapsed(active.started_at, active.ended_at))} · ${e(formatSize(active.size_bytes))}</span>` : ""}</div>
  <div class="card-body"><strong class="room-name">${e(room.name)}</strong><small>${e(qualityFormatLabel(room.quality, room.record_format))}</small><small class="line">${e(line)}</small></div>
  <div class="card-actions">${mainBtn}${listen}${open}<button class="btn small" data-action="delete-room" data-room="${e(room.id)}" title="移除">×</button></div>
</article>`;
}

function selfCheckPanel(c: ViewModel): string {
  const rows = c.selfCheck;
  if (!rows) return "";
  const ok = rows.every((r) => r.ok);
  return `<section class="panel self-check"><header class="panel-head"><h2>检查结果</h2><span class="pill ${ok ? "success" : "error"}">${ok ? "环境正常" : "存在需要处理的项目"}</span></header>
${rows.map((r) => `<div class="check-row ${r.ok ? "ok" : "bad"}"><b>${r.ok ? "✓" : "!"}</b><span>${e(r.name)}</span><small>${e(r.detail)}</small></div>`).join("")}</section>`;
}

export function watchItemFor(c: ViewModel, room: Room): WatchItem {
  return c.watch.items.find((i) => i.room_id === room.id) ?? defaultWatchItem(room);
}

export function watchItemState(c: ViewModel, item: WatchItem): string {
  const room = c.snapshot.rooms.find((r) => r.id === item.room_id);
  const active = c.snapshot.active.find((a) => a.room_id === item.room_id) ?? null;
  const monitor = c.snapshot.monitor_states.find((m) => m.room_id === item.room_id);
  return watchStateText({ item, enabled: room ? room.auto_record : item.enabled, active, stoppedForThisLive: !!monitor?.stopped_for_this_live });
}

// Whether this build ships the helper program a feature needs; an older
// backend that does not say is taken to ship it.
export function hasHelper(c: ViewModel, name: string): boolean {
  return !(c.snapshot.missing_helpers ?? []).includes(name);
}

function watchPanel(c: ViewModel): string {
  if (!hasHelper(c, "wechat-watch"))
    return `<section class="panel watch-panel unavailable"><p class="note">此版本未提供视频号辅助值守</p></section>`;
  const w = c.watch;
  const summary = watchSummary(w.items, w.error, w.statusError);
  const items = w.items
    .map((item) => {
      const room = c.snapshot.rooms.find((r) => r.id === item.room_id);
      const enabled = room ? room.auto_record : item.enabled;
      const active = c.snapshot.active.some((a) => a.room_id === item.room_id);
      const id = e(item.room_id);
      return `<div class="watch-item" data-watch="${id}">
  <div><strong>${e(item.name)}</strong><span class="pill">${e(watchItemState(c, item))}</span></div>
  <small>${e(item.detail)}</small>
  <small>${e(watchIntervalLine(item, formatDateTime))}</small>
  <div class="row">
    <button class="btn small" data-action="watch-toggle" data-room="${id}" data-enable="${enabled ? "" : "1"}"${disabled(w.busy || (!enabled && !item.bound))}>${enabled ? "暂停后续值守" : "启用自动值守"}</button>
    <button class="btn small" data-action="watch-rebind" data-room="${id}"${disabled(w.busy || active)}>重新绑定（3秒）</button>
    ${active ? `<button class="btn small danger" data-action="stop" data-room="${id}">停止本场</button>` : ""}
    <button class="btn small" data-action="open-room" data-room="${id}">录制设置</button>
    <button class="btn small" data-action="open-folder" data-room="${id}">打开文件夹</button>
    <button class="btn small" data-action="delete-room" data-room="${id}">移除</button>
  </div>
</div>`;
    })
    .join("");
  const intervals = [90, 180, 300, 600]
    .map((s) => `<option value="${s}"${w.interval === s ? " selected" : ""}>${s / 60}分钟</option>`)
    .join("");
  return `<details class="panel watch-panel" id="watch-panel" data-expand="watch"${w.expanded ? " open" : ""}>
  <summary><b>辅助值守（可选）</b><span>${e(summary)}</span></summary>
  <div class="watch-body">
    <p class="note">使用前请确认：电脑版微信已登录；每位主播单独打开一个主页窗口，不要最小化、遮挡或切换；电脑保持唤醒且桌面不锁屏。遇到验证或页面不兼容时会暂停并提示。请先完成一场实际录像验证设置；在此之前只显示“状态确认中”，不会据此认定主播未开播。</p>
    <form class="watch-form" data-submit="watch-bind" novalidate>
      <label class="field"><span class="field-label">与主页完全一致的主播昵称</span><input name="watch_name" data-input="watchName" maxlength="80" aria-required="true" placeholder="先在微信打开并核对主播主页" value="${e(w.name)}" /></label>
      <label class="field"><span class="field-label">检查间隔</span><select data-action="watch-interval">${intervals}</select></label>
      <label class="chip wide"><input type="checkbox" data-action="watch-consent" ${w.consent ? "checked" : ""} />我同意软件自动刷新、进入及返回我绑定的视频号页面；软件或微信重启后需要重新绑定。</label>
      <button type="submit" class="btn primary"${disabled(w.busy)}>${w.busy ? "请将鼠标移到主页内容上，正在绑定…" : "绑定主播主页（3秒倒计时）"}</button>
    </form>
    ${w.error ? `<p class="error-text">${e(w.error)}</p>` : ""}
    ${w.statusError ? `<p class="error-text">${e(w.statusError)}</p>` : ""}
    <div class="watch-list">${items}</div>
  </div>
</details>`;
}

function noCapturesYet(c: ViewModel): string {
  return hasHelper(c, "wechat-capture")
    ? `<div class="empty"><h3>还没有捕获视频号直播</h3><p>点击上方“捕获视频号”；捕获成功后，在任务卡片中开始录制。可重复捕获多个直播窗口。</p></div>`
    : "";
}

export function toolsMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const rooms = capturedRooms(c);
  const recording = rooms.some((r) => s.active.some((a) => a.room_id === r.id));
  const cards = rooms.length
    ? `<div class="capture-grid">${rooms.map((r) => captureCard(c, r)).join("")}</div>`
    : noCapturesYet(c);
  const canCapture = hasHelper(c, "wechat-capture");
  return `
<section class="panel capture-bar">
  <div><h2>视频号捕获中心</h2><p>${canCapture ? "打开微信直播，点击“捕获视频号”，按提示在3秒内将鼠标移到直播画面上。" : "视频号捕获需要电脑版微信的捕获组件。"}</p></div>
  <div class="row">
    ${canCapture ? `<button class="btn primary" data-action="open-capture">捕获视频号</button>` : `<span class="unavailable-note">此版本未提供视频号捕获</span>`}
    <button class="btn" data-action="self-check">环境自检</button>
    ${rooms.length ? `<button class="btn" data-action="start-all-captured"${disabled(c.busy)}>全部开始</button>` : ""}
    ${recording ? `<button class="btn danger" data-action="stop-all" title="自动任务仅停止本场；以后不再自动录制请切换手动模式">停止全部录制</button>` : ""}
  </div>
</section>
${selfCheckPanel(c)}
${watchPanel(c)}
${cards}`;
}

export function captureDialogMarkup(c: ViewModel): string {
  const busy = c.busy;
  return `<div class="backdrop" data-backdrop="1"><div class="dialog capture-dialog" role="dialog"><button class="dialog-close" data-action="close-dialog" title="关闭">×</button>
<div class="ring">视</div>
<h2>${busy ? "正在寻找直播源…" : "捕获视频号直播"}</h2>
<p>${busy ? "请将鼠标移到微信直播画面上并保持不动，3秒后自动捕获。" : "打开微信直播，点击下方按钮后，3秒内将鼠标移到直播画面上。"}</p>
<div class="dialog-actions"><button class="btn primary" data-action="capture-wechat"${disabled(busy)}>${busy ? "倒计时并捕获中…" : "开始 3 秒倒计时"}</button></div>
</div></div>`;
}

// --- product records ---

interface ActiveSessionRow {
  room_id: string;
  room_name: string;
  status: string;
  status_label: string;
  current_title: string;
  current_file_path: string;
  current_offset_ms: number | null;
  event_count: number;
  last_message_at: string;
  error_summary: string;
}

interface QueuedRow {
  room_id: string;
  room_name: string;
  status_label: string;
  wait_seconds: number;
}

interface RecentRow {
  recording_id: string;
  room_name: string;
  started_at: string;
  event_count: number;
  export_excel_path: string;
  export_csv_path: string;
  status: string;
  error_summary: string;
}

function loginLook(status: string): string {
  return status === "logged_in" ? "success" : status === "checking" ? "checking" : "offline";
}

function productDetail(c: ViewModel, row: RecentRow): string {
  const events = c.productEvents;
  const body = events.length
    ? `<table class="product-table"><thead><tr><th>序号</th><th>记录时间</th><th>录像文件</th><th>位置</th><th>商品</th></tr></thead><tbody>${events
        .map(
          (ev, i) =>
            `<tr><td>${i + 1}</td><td>${e(formatDateTime(ev.event_utc))}</td><td>${e(ev.recording_file_path ? fileName(ev.recording_file_path) : "未定位")}</td><td>${e(ev.offset_ms == null ? "未定位" : clockText(ev.offset_ms))}</td><td title="${e(`promotion_id: ${ev.promotion_id}`)}">${e(ev.title || ev.promotion_id)}</td></tr>`,
        )
        .join("")}</tbody></table>`
    : `<div class="empty"><h3>这场直播没有确认到商品切换</h3><p>系统不会为缺失或不确定的数据伪造记录。</p></div>`;
  return `<div class="product-detail"><header><b>${e(row.room_name || "商品讲解明细")}</b><span>${events.length} 条</span></header>${body}</div>`;
}

export function productsMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const pf = s.product_feature;
  const st = s.settings;
  const loggedIn = pf.login_status === "logged_in";
  const loginButtons = loggedIn
    ? `<button class="btn" data-action="douyin-check">检查状态</button><button class="btn" data-action="douyin-reopen">重新登录</button><button class="btn danger" data-action="douyin-logout">退出并清除登录</button>`
    : `<button class="btn primary" data-action="douyin-open">登录抖音</button><button class="btn" data-action="douyin-check">检查状态</button>`;
  const sessions = pf.active_sessions as unknown as ActiveSessionRow[];
  const queued = pf.queued_sessions as unknown as QueuedRow[];
  const current = sessions.length
    ? sessions
        .map((p) => {
          const position =
            p.current_offset_ms != null ? clockText(p.current_offset_ms) : p.event_count > 0 ? "时间轴待定位" : "等待商品定位";
          return `<div class="product-session">
  <div><strong>${e(p.room_name)}</strong><span class="pill ${p.status === "healthy" ? "success" : "checking"}">${e(p.status_label)}</span></div>
  <dl><dt>当前讲解</dt><dd>${e(p.current_title || "尚未确认讲解中商品")}</dd>
  <dt>录像</dt><dd>${e(p.current_file_path ? fileName(p.current_file_path) : "正在建立媒体时间轴")}</dd>
  <dt>位置</dt><dd>${e(position)}</dd>
  <dt>本场记录</dt><dd>${p.event_count} 次</dd>
  <dt>最近商品消息</dt><dd>${e(p.last_message_at ? formatDateTime(p.last_message_at) : "尚未收到")}</dd></dl>
  ${p.error_summary ? `<p class="${p.status === "page_monitoring" ? "note" : "error-text"}">${e(p.error_summary)} · 商品识别异常不会中断当前视频录制</p>` : ""}
</div>`;
        })
        .join("")
    : `<div class="empty"><h3>当前没有商品记录任务</h3><p>开始视频录制后，可在对应主播卡片中单独点击“商品记录”。</p></div>`;
  const queue = queued.length
    ? `<div class="product-queue"><h3>等待商品采集</h3>${queued
        .map(
          (q, i) =>
            `<div class="queue-row"><span>${i + 1}. ${e(q.room_name)}</span><small>${e(productWaitText(q.wait_seconds))}</small><small>${e(q.status_label || "等待商品监控名额")}</small><button class="btn small" data-action="product-stop" data-room="${e(q.room_id)}" data-queued="1">取消</button></div>`,
        )
        .join("")}</div>`
    : "";
  const activeIds = new Set(sessions.map((p) => (p as unknown as { recording_id?: string }).recording_id));
  const history = (pf.recent_recordings as RecentRow[]).filter((r) => !activeIds.has(r.recording_id));
  const historyRows = history.length
    ? history
        .map((r) => {
          const open = c.selectedProductRecordingId === r.recording_id;
          const id = e(r.recording_id);
          const folder = r.export_excel_path || r.export_csv_path || "";
          return `<div class="history-row" data-recording="${id}">
  <span>${e(formatDateTime(r.started_at))}</span><strong>${e(r.room_name)}</strong><small>${r.event_count} 条讲解记录 · ${e(productHistoryStatus(r.status, r.event_count))}</small>
  <div class="row"><button class="btn small" data-action="product-events" data-recording="${id}">${open ? "收起" : "查看"}</button>
  <button class="btn small" data-action="product-reexport" data-recording="${id}"${r.event_count === 0 ? ` disabled title="本场没有商品数据可导出"` : ""}>重新导出</button>
  <button class="btn small" data-action="product-reveal" data-recording="${id}" data-path="${e(folder)}">打开文件夹</button></div>
  ${r.error_summary ? `<p class="error-text">${e(r.error_summary)}</p>` : r.event_count === 0 ? `<p class="note">本场没有可导出的商品数据；Excel/CSV 只是文件格式，切换格式不会补回漏记数据。</p>` : ""}
  ${open ? productDetail(c, r) : ""}
</div>`;
        })
        .join("")
    : `<div class="empty"><h3>暂无历史记录</h3><p>完成抖音直播录制后，记录会显示在这里。</p></div>`;
  const limits: [number, string][] = [
    [1, "1 路 · 低配电脑"],
    [2, "2 路 · 默认推荐"],
    [3, "3 路"],
    [5, "5 路 · 高配电脑"],
  ];
  return `
<div class="product-grid">
<section class="panel">
  <header class="panel-head"><div><h2>抖音状态</h2><p>使用本软件独立的抖音登录环境，多个录制任务共享一次登录。</p></div></header>
  <div class="login-state ${loginLook(pf.login_status)}"><b>${e(pf.login_label)}</b><span>${e(pf.login_message)}</span></div>
  <div class="row">${loginButtons}</div>
  <p class="note">扫码、手机号、验证码和安全验证都由您在抖音正常页面完成；软件不读取 Chrome 或 Edge 的日常账户数据。</p>
</section>
<section class="panel">
  <header class="panel-head"><div><h2>商品讲解记录 <span class="badge-soft">Beta</span></h2><p>只对单独开启商品记录的主播生效；确认换品后只新增时间记录，不会自动分段。</p></div>
    <label class="switch" title="旧用户升级后默认关闭"><input type="checkbox" data-action="product-enabled" ${st.douyin_product_enabled ? "checked" : ""} /><span><b>开启</b></span></label></header>
  <div class="field"><span class="field-label">直播结束后自动导出商品表格</span><div class="chips">
    <label class="chip"><input type="checkbox" data-action="product-excel" ${st.product_export_excel ? "checked" : ""} />Excel</label>
    <label class="chip"><input type="checkbox" data-action="product-csv" ${st.product_export_csv ? "checked" : ""} />CSV</label></div></div>
  <label class="field"><span class="field-label">同时记录上限</span><select data-action="product-limit">${limits.map(([v, l]) => `<option value="${v}"${st.product_max_observers === v ? " selected" : ""}>${l}</option>`).join("")}</select><small>只限制商品观察器，不限制视频录像数量</small></label>
  <p class="note">视频始终按照原录制设置连续保存；每次确认商品后，只记录实际时间和该商品在录制文件中的讲解位置。</p>
</section>
</div>
<section class="panel">
  <header class="panel-head"><div><h2>当前记录</h2><p>观察器 ${e(pf.observer_version)}</p></div><span>运行 ${pf.running_count}/${pf.observer_limit} · 排队 ${queued.length}</span></header>
  ${current}${queue}
</section>
<section class="panel">
  <header class="panel-head"><div><h2>历史商品记录</h2><p>商品数据保存在本机，可随时查看或重新导出</p></div><span>${history.length} 场</span></header>
  ${historyRows}
</section>`;
}

export function recentProductRow(c: ViewModel, recordingId: string): RecentRow | undefined {
  return (c.snapshot.product_feature.recent_recordings as RecentRow[]).find((r) => r.recording_id === recordingId);
}
