// Markup of the shell and its views. Every function returns text; the
// controller puts it on screen and binds the data-action elements.

import {
  escapeHtml as e,
  formatBitrate,
  formatDateTime,
  formatDuration,
  formatElapsed,
  formatSize,
  FORMAT_OPTIONS,
  platformName,
  QUALITY_OPTIONS,
  qualityFormatLabel,
  shortFolder,
} from "./format";
import {
  basePill,
  detailFor,
  fetchLine,
  isWatchRoom,
  limitNote,
  mainButton,
  noticeText,
  pillColour,
  pillText,
  roomMode,
  RUNNING_PRODUCT_STATUSES,
  savingFolder,
  scheduleNote,
  segmentNote,
  type CardInput,
  headerRecordingLine,
  todayRecordingCount,
} from "./rules";
import type { Room, Settings, ViewModel } from "./types";
import { watchCardInfo } from "./assist";
import { captureDialogMarkup, hasHelper, logsMarkup, productsMarkup, recordingsMarkup, toolsMarkup, watchItemFor } from "./panels";

export const VIEW_TITLES: Record<string, [string, string]> = {
  rooms: ["泰萨直播录屏", ""],
  recordings: ["录制文件", "查看、转码和管理已完成的录制"],
  tools: ["直播捕获", "捕获视频号直播并检查录制环境"],
  products: ["抖音商品讲解记录", "记录商品切换时间点，视频保持连续正常录制"],
  review: ["视频复盘", "多平台录像 · 本地中文逐字稿 · 按主播、场次、分段查看"],
  logs: ["事件日志", "检测、开播、断线、重试、修复和停止都有记录"],
  settings: ["设置", "录制、后台运行、通知与数据备份"],
  "tiktok-login": ["TK登陆（可选）", "仅用于需要登录的 TikTok 直播 · 公开直播默认匿名"],
  "kuaishou-verification": ["快手登陆（可选）", "登录或验证后自动保存并启用"],
  "taobao-login": ["淘宝登录（可选）", "登录成功后自动保存并启用"],
  "bigo-login": ["BIGO登录（可选）", "登录成功后自动保存并启用"],
};

export const LOGIN_VIEWS = ["tiktok-login", "kuaishou-verification", "taobao-login", "bigo-login"];
export const ASSISTANT_VIEWS = ["products", "review"];

function options(list: [string, string][], current: string): string {
  return list.map(([v, l]) => `<option value="${e(v)}"${v === current ? " selected" : ""}>${e(l)}</option>`).join("");
}

function headerLine(c: ViewModel): string {
  const s = c.snapshot;
  // Recordings waiting for a finishing slot are told where their files are.
  if (c.view === "recordings" && s.finishing_queued > 0) return `${VIEW_TITLES.recordings[1]} · 排队校验 ${s.finishing_queued}`;
  if (c.view !== "rooms") return VIEW_TITLES[c.view]?.[1] ?? "";
  if (s.disk_space_error) return s.disk_space_error;
  if (s.low_disk_space) return `磁盘空间不足，仅剩 ${formatSize(s.available_space_bytes)}`;
  return headerRecordingLine(s.active) || "录制服务正常";
}

function navItem(c: ViewModel, view: string, label: string, badge = ""): string {
  const active = c.view === view ? " active" : "";
  return `<button class="nav-item${active}" data-view="${view}">${e(label)}${badge}</button>`;
}

export function shellMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const loginOpen = LOGIN_VIEWS.includes(c.view);
  const assistantOpen = ASSISTANT_VIEWS.includes(c.view);
  // Recordings whose file has media; a start still connecting has none yet.
  const writing = s.active.filter((a) => a.has_written_media).length;
  const badge = writing > 0 ? `<span class="badge" title="${writing} 个录像正在写入">${writing}</span>` : "";
  const dot = s.low_disk_space ? "warning" : s.active.length > 0 ? "recording" : "ok";
  const [title] = VIEW_TITLES[c.view] ?? ["", ""];
  return `
<div class="shell">
  <aside class="sidebar">
    <button class="brand" data-view="rooms"><img src="icon.svg" alt="" /><span>泰萨直播录屏</span></button>
    <nav>
      ${navItem(c, "rooms", "录制")}
      ${navItem(c, "recordings", "文件", badge)}
      ${navItem(c, "tools", "捕获")}
      <div class="nav-group${loginOpen ? " active" : ""}">
        <button class="nav-group-title" data-action="toggle-login-group">登陆</button>
        ${
          c.loginExpanded || loginOpen
            ? `<div class="nav-sub">${navItem(c, "tiktok-login", "TK登陆")}${navItem(c, "kuaishou-verification", "快手登陆")}${navItem(c, "taobao-login", "淘宝登录")}${navItem(c, "bigo-login", "BIGO登录")}</div>`
            : ""
        }
      </div>
      <div class="nav-group${assistantOpen ? " active" : ""}">
        <button class="nav-group-title" data-action="toggle-assistant-group">播助手</button>
        ${
          c.assistantExpanded || assistantOpen
            ? `<div class="nav-sub">${navItem(c, "products", "抖音商品记录")}${navItem(c, "review", "视频复盘")}</div>`
            : ""
        }
      </div>
      ${navItem(c, "logs", "日志")}
      ${navItem(c, "settings", "设置")}
    </nav>
    <button class="nav-footer" data-action="open-help">帮助与服务</button>
  </aside>
  <main class="main">
    <header class="view-header">
      <div><h1>${e(title)}</h1><p class="header-line">${e(headerLine(c))}</p></div>
      <div class="header-tools">
        <span class="status-dot ${dot}"></span>
        <button class="btn" data-action="toggle-mini">显示迷你录制窗</button>
        <button class="btn" data-view="settings">打开设置</button>
      </div>
    </header>
    <section class="content" id="content">${viewMarkup(c)}</section>
  </main>
</div>
${dialogMarkup(c)}`;
}

function viewMarkup(c: ViewModel): string {
  if (c.view === "rooms") return roomsMarkup(c);
  if (c.view === "settings") return settingsMarkup(c);
  if (c.view === "recordings") return recordingsMarkup(c);
  if (c.view === "logs") return logsMarkup(c);
  if (c.view === "tools") return toolsMarkup(c);
  if (c.view === "products") return productsMarkup(c);
  if (c.view === "review") return c.review.markup();
  const panel = c.loginPanel(c.view);
  if (panel) return panel.markup();
  return "";
}

// --- rooms ---

export function cardInput(c: ViewModel, room: Room): CardInput {
  const s = c.snapshot;
  return {
    room,
    active: s.active.find((a) => a.room_id === room.id) ?? null,
    schedule: s.watch_schedules.find((w) => w.room_id === room.id) ?? null,
    monitor: s.monitor_states.find((m) => m.room_id === room.id) ?? null,
    fetch: c.fetchStatuses[room.platform]?.get(room.id) ?? null,
    watch: isWatchRoom(room) ? watchInfo(c, room) : null,
  };
}

function watchInfo(c: ViewModel, room: Room) {
  const s = c.snapshot;
  const item = watchItemFor(c, room);
  return watchCardInfo({
    item,
    enabled: room.auto_record,
    active: s.active.find((a) => a.room_id === room.id) ?? null,
    stoppedForThisLive: !!s.monitor_states.find((m) => m.room_id === room.id)?.stopped_for_this_live,
    lastError: room.last_error ?? "",
    detail: item.detail,
  });
}

export function filteredRooms(c: ViewModel, tab: "all" | "live" = c.roomFilter): Room[] {
  const s = c.snapshot;
  const q = c.search.trim().toLowerCase();
  return s.rooms.filter((room) => {
    if (c.groupFilter && room.group_name !== c.groupFilter) return false;
    if (tab === "live") {
      const active = s.active.some((a) => a.room_id === room.id);
      if (!(room.status === "直播中" || room.status === "录制中" || active)) return false;
    }
    if (!q) return true;
    const hay = [room.name, room.source, room.platform, room.group_name, ...room.tags].map((t) => String(t).toLowerCase());
    return hay.some((t) => t.includes(q));
  });
}

function quickAddMarkup(c: ViewModel): string {
  const st = c.snapshot.settings;
  return `
<div class="quick-add">
  <input id="quick-input" class="link-field" data-input="quickInput" placeholder="粘贴主播主页、直播间链接" value="${e(c.quickInput)}" ${c.busy ? "disabled" : ""} />
  <label>画质 <select data-action="quick-quality" ${st.record_format === "mp3" ? "disabled" : ""}>${options(QUALITY_OPTIONS, st.quality)}</select></label>
  <label>格式 <select data-action="quick-format">${options(FORMAT_OPTIONS, st.record_format)}</select></label>
  <button class="btn primary" data-action="quick-add" ${c.busy ? "disabled" : ""}>${c.busy ? "添加中…" : "添加录制直播间"}</button>
</div>`;
}

function taskBarMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const groups = [...new Set(s.rooms.map((r) => r.group_name.trim()).filter((g) => g))].sort((a, b) => a.localeCompare(b, "zh-CN"));
  return `
<div class="task-bar">
  <h2>录制任务</h2>
  <input id="room-search" data-input="search" placeholder="搜索主播、标签" value="${e(c.search)}" />
  ${
    groups.length
      ? `<select data-action="group-filter"><option value="">全部分组</option>${groups.map((g) => `<option value="${e(g)}"${g === c.groupFilter ? " selected" : ""}>${e(g)}</option>`).join("")}</select>`
      : ""
  }
  <div class="tabs">
    <button class="tab${c.roomFilter === "all" ? " active" : ""}" data-action="filter-all">全部</button>
    <button class="tab${c.roomFilter === "live" ? " active" : ""}" data-action="filter-live">直播中</button>
  </div>
  <button class="btn" data-action="open-add" title="每行一个，一次添加多个主播">批量添加</button>
  ${
    s.rooms.length
      ? `<button class="btn" data-action="copy-links" title="每行一个，复制所有已添加直播间的链接">复制全部链接</button><button class="btn" data-action="open-bulk-delete">批量删除</button>`
      : ""
  }
  ${s.active.length ? `<button class="btn danger" data-action="stop-all" title="自动任务仅停止本场；以后不再自动录制请切换手动模式">停止全部录制</button>` : ""}
  <button class="btn" data-action="detect-all" title="检测全部未录制主播" ${c.detectingAll ? "disabled" : ""}>${c.detectingAll ? "检测中…" : "检测"}</button>
</div>`;
}

export function cardListMarkup(c: ViewModel): string {
  const rooms = filteredRooms(c);
  if (rooms.length === 0) {
    // Rooms exist but the search or group leaves none: not an empty list.
    const q = c.search.trim();
    if ((q || c.groupFilter) && c.snapshot.rooms.length > 0 && filteredRooms(c, "all").length === 0) {
      const what = q ? `名称、链接、平台、分组或标签包含“${q}”的主播` : "此分组中的主播";
      return `<div class="empty no-match"><h3>没有匹配的主播</h3><p>${e(`没有${what}`)}</p><button class="btn" data-action="clear-search">清除搜索</button></div>`;
    }
    if (c.roomFilter === "live") {
      return `<div class="empty"><h3>目前没有正在直播的任务</h3><p>开播后任务会自动出现在这里</p><button class="btn" data-action="filter-all">查看全部</button></div>`;
    }
    if (!hasHelper(c, "wechat-capture"))
      return `<div class="empty"><h3>还没有录制任务</h3><p>在上方粘贴主播主页、直播间链接</p><button class="btn primary" data-action="open-add">批量添加</button></div>`;
    return `<div class="empty"><h3>还没有录制任务</h3><p>在上方粘贴主播主页、直播间链接，或者捕获微信视频号</p><button class="btn primary" data-action="open-add">批量添加</button><button class="btn" data-view="tools">捕获视频号</button></div>`;
  }
  return rooms.map((room) => cardMarkup(c, room)).join("");
}

function cardMarkup(c: ViewModel, room: Room): string {
  const s = c.snapshot;
  const settings = s.settings;
  const input = cardInput(c, room);
  const active = input.active;
  const pill = pillText(input);
  const detail = detailFor(input, pill);
  const notice = noticeText(input);
  const fetch = fetchLine(room.platform, input.fetch);
  const thumb = c.thumbnails.get(room.id);
  const picture = thumb
    ? `<img src="${e(thumb)}" alt="${e(`${room.name}的主播头像或直播画面`)}" />`
    : `<span class="picture-letter">${e(Array.from(platformName(room.platform))[0] ?? "")}</span>`;
  let meta: string;
  if (active) {
    meta = `${formatSize(active.size_bytes)} · ${formatBitrate(active.bitrate_bps)}`;
    if (room.platform === "douyin") meta += ` · 已写入约${formatDuration(active.media_recorded_seconds)}`;
    if (active.disconnect_count > 0) meta += ` · 已续录 ${active.disconnect_count} 次`;
    if (active.stall_recovery_count > 0) meta += ` · 已自愈 ${active.stall_recovery_count} 次`;
  } else {
    meta = qualityFormatLabel(room.quality, room.record_format);
  }
  const folder = savingFolder(room, settings, active);
  const button = mainButton(input);
  const auto = room.auto_record;
  const stopHover = auto ? "停止本场录像；下次开播按录制模式继续。以后不再自动录制请切换手动模式。" : "";
  const mainBtn =
    button.action === "stop"
      ? `<button class="btn danger" data-action="stop" data-room="${e(room.id)}" title="${e(stopHover)}">${e(button.label)} <span class="elapsed">${e(formatElapsed(active!.started_at, active!.ended_at))}</span></button>`
      : `<button class="btn primary" data-action="record" data-room="${e(room.id)}">${e(button.label)}</button>`;
  const mode = roomMode(room);
  const isHttp = /^https?:\/\//i.test(room.source.trim());
  const listening = s.audio_room_id === room.id;
  const session = s.product_feature.active_sessions.find((p) => p.room_id === room.id && RUNNING_PRODUCT_STATUSES.includes(p.status));
  const queued = s.product_feature.queued_sessions.find((q) => q.room_id === room.id);
  const productBtn =
    active && room.platform === "douyin"
      ? `<button class="btn small" data-action="${session || queued ? "product-stop" : "product-start"}" data-room="${e(room.id)}" data-queued="${queued ? "1" : ""}" title="商品记录与视频录制相互独立">${session ? "停止商品" : queued ? "取消排队" : "商品记录"}</button>`
      : "";
  const listenBtn =
    active && isHttp
      ? `<button class="btn small${listening ? " active" : ""}" data-action="${listening ? "listen-stop" : "listen-start"}" data-room="${e(room.id)}" title="${listening ? "关闭当前直播声音" : "收听当前直播；打开后其他直播间会自动静音"}">${listening ? "关闭声音" : "收听"}</button>`
      : "";
  return `
<article class="room-card" data-room-id="${e(room.id)}">
  <div class="picture">${picture}<span class="platform-badge">${e(platformName(room.platform))}</span></div>
  <div class="card-body">
    <div class="card-title">
      <strong class="room-name">${e(room.name)}</strong>
      <span class="pill ${pillColour(pill)}" title="${e(detail)}">${e(pill)}</span>
      ${room.group_name ? `<span class="group">${e(room.group_name)}</span>` : ""}
      ${room.tags.map((t) => `<span class="tag">${e(t)}</span>`).join("")}
    </div>
    <div class="meta">${e(meta)} · <span title="${e(folder)}">保存到 ${e(shortFolder(folder))}</span></div>
    ${notice ? `<div class="notice">${e(notice)}</div>` : ""}
    ${fetch ? `<div class="fetch-line" title="${e(input.fetch?.message ?? "")}">${e(fetch)}</div>` : ""}
    <div class="tool-row">
      <select data-action="room-mode" data-room="${e(room.id)}" title="选择手动、全天自动或定时自动录制">
        ${options([["manual", "手动录制"], ["all", "全天自动录制"], ["timed", "定时自动录制"]], mode)}
      </select>
      <select data-action="room-quality" data-room="${e(room.id)}" ${active || room.record_format === "mp3" ? "disabled" : ""}>${options(QUALITY_OPTIONS, room.quality)}</select>
      <select data-action="room-format" data-room="${e(room.id)}" ${active ? "disabled" : ""}>${options(FORMAT_OPTIONS, room.record_format)}</select>
      <span class="note">${e(segmentNote(room, settings, active))}</span>
      <span class="note">${e(limitNote(room, settings, active))}</span>
      <span class="note">${e(scheduleNote(room))}</span>
      ${listenBtn}${productBtn}
      <button class="btn small" data-action="open-folder" data-room="${e(room.id)}" title="打开当前或最近一次录像所在文件夹">打开文件夹</button>
    </div>
  </div>
  <div class="card-actions">
    ${mainBtn}
    <button class="btn" data-action="open-room" data-room="${e(room.id)}" title="主播资料与录制设置">更多</button>
  </div>
</article>`;
}

function footerMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const todayCount = todayRecordingCount(s.recordings, new Date(), s.active);
  const space = s.disk_space_error ? "磁盘状态未知" : `剩余空间 ${formatSize(s.available_space_bytes)}`;
  return `
<footer class="rooms-footer">
  <span>今日录制 ${todayCount} 个文件</span>
  <span class="${s.low_disk_space ? "warning" : ""}">${e(space)}</span>
  <span title="${e(s.settings.record_dir)}">保存到 ${e(shortFolder(s.settings.record_dir))}</span>
</footer>`;
}

function roomsMarkup(c: ViewModel): string {
  return `${quickAddMarkup(c)}${taskBarMarkup(c)}<div class="card-list" id="card-list">${cardListMarkup(c)}</div>${footerMarkup(c)}`;
}

// --- settings ---

function field(label: string, control: string, hint = ""): string {
  return `<label class="field"><span class="field-label">${e(label)}</span>${control}${hint ? `<small>${e(hint)}</small>` : ""}</label>`;
}

function num(name: string, value: number, min: number, max: number, step = 1): string {
  return `<input type="number" name="${name}" value="${e(value)}" min="${min}" max="${max}" step="${step}" />`;
}

function toggle(name: string, label: string, checked: boolean, hint: string): string {
  return `<label class="switch"><input type="checkbox" name="${name}" ${checked ? "checked" : ""} /><span><b>${e(label)}</b><small>${e(hint)}</small></span></label>`;
}

function section(title: string, line: string, body: string): string {
  return `<section class="form-section"><header><h3>${e(title)}</h3><p>${e(line)}</p></header><div class="form-grid">${body}</div></section>`;
}

function settingsMarkup(c: ViewModel): string {
  const s: Settings = c.snapshot.settings;
  const ev = (k: string, label: string) =>
    `<label class="chip"><input type="checkbox" name="notification_event_${k}" ${s.notification_events.includes(k) ? "checked" : ""} />${e(label)}</label>`;
  return `
<form class="settings-form" id="settings-form" data-submit="save-settings" novalidate-off>
  ${section(
    "文件保存",
    "目录、容器与分段方式",
    field("录制目录", `<div class="row"><input name="record_dir" readonly value="${e(s.record_dir)}" /><button type="button" class="btn" data-action="choose-record-dir">选择</button></div>`) +
      field("文件格式", `<select name="record_format" data-action="settings-format">${options(FORMAT_OPTIONS, s.record_format)}</select>`) +
      field("默认清晰度", `<select name="quality" ${s.record_format === "mp3" ? "disabled" : ""}>${options(QUALITY_OPTIONS, s.quality)}</select>`) +
      toggle("segment_enabled", "自动分段", s.segment_enabled, "长时间录制更安全，避免单文件过大") +
      field("每段时长（分钟）", num("segment_minutes", Math.round(s.segment_seconds / 60), 1, 1440)) +
      field("磁盘安全线（GB）", num("min_free_space_gb", s.min_free_space_gb, 0.5, 1024, 0.5)),
  )}
  ${section(
    "值守总设置",
    "所有主播共用的检测频率与故障恢复规则",
    field("检测间隔（秒）", num("check_interval_seconds", s.check_interval_seconds, 5, 3600)) +
      field("失败重试次数", num("retry_count", s.retry_count, 0, 20)) +
      field("实际自动停止时长（小时，0 表示不限）", num("max_hours", s.max_hours, 0, 168, 0.25), "按电脑实际运行时间计时；保存后对正在录制且继承全局的任务立即生效。") +
      field("HTTP 代理（可选）", `<input name="proxy" value="${e(s.proxy)}" placeholder="http://127.0.0.1:7890" />`) +
      toggle("auto_transfer", "完成后自动转存", s.auto_transfer, "复制到录制目录下的“自动转存”文件夹"),
  )}
  ${section(
    "录制守护",
    "空间预测、断线续录与文件完整性",
    field("磁盘容量预算（小时，不会停止录像）", num("expected_recording_hours", s.expected_recording_hours, 0.25, 168, 0.25)) +
      field("预计平均码率（Mbps）", num("estimated_bitrate_mbps", s.estimated_bitrate_mbps, 0.5, 100, 0.5)) +
      `<p class="help wide">磁盘容量预算只用于提前估算空间，绝不会控制停止时间；自动停止请设置上方“实际自动停止时长”或主播的独立上限。</p>` +
      field("达到磁盘安全线时", `<select name="low_space_action">${options([["stop", "安全停止"], ["switch", "切换备用目录"]], s.low_space_action)}</select>`) +
      field("断线重试上限", num("reconnect_max_attempts", s.reconnect_max_attempts, 1, 100)) +
      field("备用录制目录", `<div class="row"><input name="fallback_record_dir" readonly value="${e(s.fallback_record_dir)}" placeholder="选择“切换备用目录”时使用" /><button type="button" class="btn" data-action="choose-fallback-dir">选择</button></div>`) +
      field("每次续录等待（秒）", num("reconnect_delay_seconds", s.reconnect_delay_seconds, 2, 300)) +
      `<p class="help wide">剩余空间每 10 秒检查一次</p>` +
      toggle("auto_reconnect", "直播断线后自动续录", s.auto_reconnect, "续录片段归入同一场任务并累计断线次数") +
      toggle("stall_recovery_enabled", "录制卡死自动恢复", s.stall_recovery_enabled, "检测到 FFmpeg 仍在运行但录像长时间不再写入时，自动重新连接直播") +
      toggle("integrity_check", "结束后完整性检测", s.integrity_check, "扫描媒体数据包；MP4 始终检查结构并抽检开头、中间、结尾的实际画面，不代表逐帧保证") +
      toggle("mp4_compatibility", "MP4 优先兼容播放（推荐）", s.mp4_compatibility !== false, "H265、AV1 等结束后转为 H264/AAC；复检通过后优先原位替换，只保留一份。处理时仍需临时空间") +
      toggle("auto_repair", "自动修复异常文件", s.auto_repair, "复检并确认时长、轨道等安全条件后原位替换；不能确认时保留原片，避免丢录像"),
  )}
  ${section(
    "消息通知",
    "系统通知与企业机器人 Webhook",
    toggle("system_notifications", "系统通知", s.system_notifications, "在本机显示开播和录制状态") +
      toggle("webhook_enabled", "企业机器人通知", s.webhook_enabled, "支持企业微信、钉钉和飞书") +
      field("机器人类型", `<select name="webhook_kind">${options([["wechat", "企业微信"], ["dingtalk", "钉钉"], ["feishu", "飞书"]], s.webhook_kind)}</select>`) +
      field("Webhook 地址", `<input type="url" name="webhook_url" value="${e(s.webhook_url)}" placeholder="https://..." />`) +
      `<div class="field wide"><span class="field-label">通知事件</span><div class="chips">${ev("live", "检测到开播")}${ev("start", "开始录制")}${ev("complete", "录制完成")}${ev("fail", "录制失败")}</div></div>` +
      `<div class="wide"><button type="button" class="btn" data-action="test-notification">保存并测试通知</button></div>`,
  )}
  ${section(
    "后台运行与数据",
    "托盘、开机启动和完整备份",
    toggle("minimize_to_tray", "关闭窗口后继续后台运行", s.minimize_to_tray, "仅点击 × 时收起到托盘；最小化始终留在任务栏") +
      toggle("autostart_enabled", "开机自动启动", s.autostart_enabled, "登录系统后静默进入托盘") +
      `<div><button type="button" class="btn" data-action="toggle-mini">显示迷你录制窗</button></div>` +
      `<div class="backup-card wide"><h4>设置与主播列表</h4><p>JSON 备份包含全部设置、分组、标签与主播地址。导入前会自动保存当前数据。</p><div class="row"><button type="button" class="btn" data-action="import-backup">导入备份</button><button type="button" class="btn" data-action="export-backup">导出备份</button></div><small>备份可能包含 Webhook 地址，请妥善保管。</small></div>`,
  )}
  <footer class="form-footer"><span>最长录制时长立即生效；格式、画质和分段规则从下一次录制生效</span><button type="submit" class="btn primary">保存设置</button></footer>
</form>`;
}

// --- dialogs ---

function dialogFrame(eyebrow: string, title: string, body: string, cls = ""): string {
  return `<div class="backdrop" data-backdrop="1"><div class="dialog ${cls}" role="dialog"><button class="dialog-close" data-action="close-dialog" title="关闭">×</button>${eyebrow ? `<div class="eyebrow">${e(eyebrow)}</div>` : ""}<h2>${e(title)}</h2>${body}</div></div>`;
}

export function confirmMarkup(question: string, deed: string): string {
  return `<div class="dialog confirm-dialog" role="alertdialog" aria-modal="true"><p class="confirm-text">${e(question)}</p><div class="dialog-actions"><button class="btn" data-confirm="cancel">取消</button><button class="btn danger" data-confirm="ok">${e(deed)}</button></div></div>`;
}

function dialogMarkup(c: ViewModel): string {
  switch (c.dialog) {
    case "add":
      return dialogFrame(
        "ADD STREAMERS",
        "添加主播",
        `<p>支持主播主页、直播间、抖音号和直接流地址。每行一个，也可以使用“主播名|链接或抖音号”。</p>
<textarea id="add-text" class="link-field" rows="7" placeholder="https://www.douyin.com/user/MS4wLjABAAAA...&#10;https://v.kuaishou.com/xxxxxx"></textarea>
<p class="help">抖音号必须是账号资料中的唯一号码，不是主播昵称；未立即识别时任务仍会保存，后续检测或自动值守会继续重试。</p>
<p class="help">支持：抖音、快手、B站、斗鱼、虎牙、TikTok、Twitch、小红书、淘宝、微博、知乎、YouTube、FLV、M3U8、RTMP…</p>
<div class="dialog-actions"><button class="btn" data-action="close-dialog">取消</button><button class="btn primary" data-action="add-submit" ${c.busy ? "disabled" : ""}>${c.busy ? "正在添加…" : "添加录制直播间"}</button></div>`,
      );
    case "bulk-delete":
      return bulkDeleteMarkup(c);
    case "wechat":
      return captureDialogMarkup(c);
    case "edit-room":
      return editRoomMarkup(c);
    case "help":
      return dialogFrame(
        "",
        "帮助与服务",
        `<p>遇到问题时，请在“日志”中点击“导出诊断信息”，并附上问题发生的时间与直播间链接。</p><p>录制文件与数据库只保存在本机。</p><div class="dialog-actions"><button class="btn primary" data-action="close-dialog">我知道了</button></div>`,
      );
    case "assistant-notice":
      return dialogFrame(
        "",
        "播助手使用提示",
        `<span class="badge-soft">开发阶段 · 可自愿体验</span>
<p>播助手中的功能仍在开发中，体验和结果可能还会变化。</p>
<p>您可以自愿试用；遇到问题请通过“帮助与服务”反馈。</p>
<p>抖音商品记录只支持抖音直播；视频复盘适用于所有平台已完成的录像，不影响正在进行的录制。</p>
<label class="chip"><input type="checkbox" id="notice-7days" />7天内不再弹出</label>
<div class="dialog-actions"><button class="btn" data-action="open-help">帮助与服务</button><button class="btn primary" data-action="accept-notice">我知道了，继续使用</button></div>`,
      );
    default:
      return "";
  }
}

function bulkDeleteMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const deletable = s.rooms.filter((r) => !s.active.some((a) => a.room_id === r.id));
  const allTicked = deletable.length > 0 && deletable.every((r) => c.bulkDeleteSelection.has(r.id));
  const n = [...c.bulkDeleteSelection].filter((id) => deletable.some((r) => r.id === id)).length;
  const rows = s.rooms.length
    ? s.rooms
        .map((r) => {
          const recording = s.active.some((a) => a.room_id === r.id);
          return `<label class="bulk-row"><input type="checkbox" data-action="bulk-tick" data-room="${e(r.id)}" ${recording ? "disabled" : ""} ${c.bulkDeleteSelection.has(r.id) ? "checked" : ""} /><b>${e(r.name)}</b><span class="selectable">${e(r.source)}</span><em>${recording ? "录制中" : e(platformName(r.platform))}</em></label>`;
        })
        .join("")
    : `<p>暂无直播间</p>`;
  return dialogFrame(
    "BATCH MANAGEMENT",
    "批量删除直播间",
    `<p>只删除录制任务，不会删除已录制的视频和历史记录。正在录制的直播间需要先停止。</p>
<div class="row"><button class="btn" data-action="bulk-toggle-all">${allTicked ? "取消全选" : "全选可删除项"}</button><span>已选 ${n} 个</span></div>
<div class="bulk-list">${rows}</div>
<div class="dialog-actions"><button class="btn" data-action="close-dialog">取消</button><button class="btn danger" data-action="bulk-delete" ${n === 0 ? "disabled" : ""}>删除选中的 ${n} 个</button></div>`,
  );
}

export function detectionDetailsMarkup(c: ViewModel, room: Room): string {
  const input = cardInput(c, room);
  const pill = basePill(input);
  const mode = roomMode(room);
  const modeText = mode === "manual" ? "手动录制" : mode === "timed" ? "定时自动录制" : "全天自动录制";
  return `<div>任务状态：${e(pill)}</div><div>录制模式：${e(modeText)}</div><div>上次检测：${e(room.last_checked_at ? formatDateTime(room.last_checked_at) : "尚未检测")}</div><div>${e(detailFor(input, pill))}</div><div>最近检测详情：<span class="selectable">${e(room.last_error || "暂无检测异常记录。")}</span></div>`;
}

function editRoomMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const room = s.rooms.find((r) => r.id === c.editRoomId);
  if (!room) return "";
  const active = s.active.find((a) => a.room_id === room.id);
  const monitor = s.monitor_states.find((m) => m.room_id === room.id);
  const mode = c.editModeOverride ?? roomMode(room);
  const timed = mode === "timed";
  const detecting = c.manualDetectionRoomId !== null;
  const detectDisabled = detecting || !!monitor?.checking || !!active;
  const settings = s.settings;
  const limitSeconds =
    room.max_recording_seconds >= 60 ? room.max_recording_seconds : settings.max_hours > 0 ? Math.round(settings.max_hours * 3600) : 3600;
  const segMinutes = room.segment_mode === "on" && room.segment_seconds >= 60 ? Math.round(room.segment_seconds / 60) : Math.round(settings.segment_seconds / 60);
  const summaries: Record<string, string> = {
    timed: "仅在下方所选日期和时段内检测开播并录像",
    all: "每天自动检测开播并录像，无需设置日期和时间",
    manual: "仅在点击“开始录制”时录像，不自动检测开播",
  };
  const radio = (v: string, l: string) =>
    `<label class="chip"><input type="radio" name="mode" value="${v}" data-action="edit-mode" ${mode === v ? "checked" : ""} />${l}</label>`;
  const days = ["周一", "周二", "周三", "周四", "周五", "周六", "周日"]
    .map((d, i) => `<label class="chip"><input type="checkbox" name="watch_day" value="${i + 1}" ${room.watch_days.includes(i + 1) ? "checked" : ""} ${timed ? "" : "disabled"} />${d}</label>`)
    .join("");
  const ev = (k: string, l: string) =>
    `<label class="chip"><input type="checkbox" name="notification_event" value="${k}" ${room.notification_events.includes(k) ? "checked" : ""} />${l}</label>`;
  const templates = [["", "自定义设置"] as [string, string], ...s.templates.map((t) => [t.id, `${t.name} · ${t.description}`] as [string, string])];
  return dialogFrame(
    "INDEPENDENT RECORDING POLICY",
    "主播资料与独立录制策略",
    `<form id="room-form" class="room-form" data-room="${e(room.id)}" onsubmit="return false">
<p>留空或选择“继承全局”即可继续使用设置页中的默认值。</p>
<details class="detect"><summary>检测详情</summary><div id="detect-details">${detectionDetailsMarkup(c, room)}</div>
<button type="button" class="btn" data-action="detect-now" ${detectDisabled ? "disabled" : ""}>${c.manualDetectionRoomId === room.id ? "检测中…" : "立即检测"}</button></details>
<div class="form-grid">
${field("主播名称", `<input name="name" maxlength="80" value="${e(room.name)}" />`)}
${field("分组", `<input name="group_name" maxlength="30" placeholder="例如：重点关注" value="${e(room.group_name)}" />`)}
${field("标签（逗号分隔）", `<input name="tags" value="${e(room.tags.join("，"))}" />`)}
<div class="field wide"><span class="field-label">录制模式</span><div class="chips">${radio("manual", "手动录制")}${radio("all", "全天自动")}${radio("timed", "定时自动")}</div><small id="mode-summary">${e(summaries[mode])}</small></div>
<div class="field wide schedule" id="schedule-fields" ${timed ? "" : "hidden"}><div class="chips">${days}</div>
<div class="row"><input name="watch_start_time" maxlength="5" placeholder="00:00" inputmode="numeric" value="${e(room.watch_start_time || "00:00")}" ${timed ? "" : "disabled"} /> – <input name="watch_end_time" maxlength="5" placeholder="00:00" inputmode="numeric" value="${e(room.watch_end_time || "00:00")}" ${timed ? "" : "disabled"} /></div>
<small>支持跨午夜；开始和结束相同表示所选日期全天。定时规则只限制发起新的自动录制，不会中断正在进行的录像。</small></div>
${field("录制模板", `<select name="template_id" data-action="edit-template">${options(templates, room.template_id)}</select>`)}
${field("独立画质", `<select name="quality" data-action="edit-custom" ${room.record_format === "mp3" ? "disabled" : ""}>${options(QUALITY_OPTIONS, room.quality)}</select>`)}
${field("独立格式", `<select name="record_format" data-action="edit-format">${options(FORMAT_OPTIONS, room.record_format)}</select>`)}
${field("独立保存目录（留空则继承）", `<div class="row"><input name="record_dir" readonly placeholder="继承全局目录" value="${e(room.record_dir)}" /><button type="button" class="btn" data-action="edit-choose-dir">选择</button></div>`)}
${field("分段规则", `<select name="segment_mode" data-action="edit-segment">${options([["inherit", "继承全局"], ["on", "单独开启"], ["off", "单独关闭"]], room.segment_mode)}</select>`)}
${field("每段分钟", `<input type="number" name="segment_minutes" min="1" max="1440" data-action="edit-custom" value="${segMinutes}" ${room.segment_mode === "on" ? "" : "disabled"} />`, "“继承全局”会同时继承自动分段开关和每段分钟数；改动只对下一次录制生效。")}
${field("单场最长录制", `<select name="max_duration_mode" data-action="edit-limit">${options([["inherit", "继承全局默认"], ["custom", "当前主播单独设置"], ["off", "当前主播不限制"]], room.max_duration_mode)}</select>`)}
${field("小时 / 分钟", `<div class="row"><input type="number" name="max_hours" min="0" max="168" value="${Math.floor(limitSeconds / 3600)}" ${room.max_duration_mode === "custom" ? "" : "disabled"} /><input type="number" name="max_minutes" min="0" max="59" value="${Math.floor((limitSeconds % 3600) / 60)}" ${room.max_duration_mode === "custom" ? "" : "disabled"} /></div>`)}
${field("通知", `<select name="notification_mode">${options([["inherit", "继承全局"], ["custom", "只通知所选事件"], ["off", "该主播不通知"]], room.notification_mode)}</select>`)}
<div class="field"><span class="field-label">通知事件</span><div class="chips">${ev("live", "开播")}${ev("start", "开始")}${ev("complete", "完成")}${ev("fail", "失败")}</div></div>
${room.platform === "douyin" ? `<label class="switch wide"><input type="checkbox" name="product_tracking" ${room.product_tracking_mode === "on" ? "checked" : ""} /><span><b>开播录制时自动记录商品</b></span></label>` : ""}
<div class="field wide"><span class="field-label">直播间</span><span class="selectable">${e(room.source)}</span></div>
</div>
<div class="dialog-actions"><button type="button" class="btn danger" data-action="delete-room" data-room="${e(room.id)}">删除主播</button><span class="spacer"></span><button type="button" class="btn" data-action="predict-space">预测空间</button><button type="button" class="btn" data-action="close-dialog">取消</button><button type="button" class="btn primary" data-action="save-room">保存策略</button></div>
</form>`,
    "wide-dialog",
  );
}

// --- mini window ---

export function miniMarkup(c: ViewModel): string {
  const s = c.snapshot;
  const first = s.active[0];
  const title = first ? first.room_name : "泰萨直播录屏";
  const line = first
    ? `${first.finishing_status || formatElapsed(first.started_at, first.ended_at)} · ${formatSize(first.size_bytes)} · ${formatBitrate(first.bitrate_bps)}`
    : s.rooms.some((r) => r.auto_record)
      ? "自动值守就绪"
      : "手动录制就绪";
  const n = s.active.length;
  return `
<div class="mini-bar" data-drag="1">
  <img class="mini-icon" src="icon.svg" alt="" />
  <div class="mini-text"><strong class="mini-title" title="${e(title)}">${e(title)}</strong><span class="mini-line" title="${e(line)}">${e(line)}</span></div>
  <span class="mini-count${n ? " live" : ""}" title="${n ? `${n} 路录制` : ""}">${n ? `${n} 路` : "就绪"}</span>
  ${n ? `<button class="mini-btn stop" data-action="mini-stop-all" title="停止全部录制；自动任务仅停止本场，下次开播继续">■</button>` : ""}
  <button class="mini-btn" data-action="mini-show-main">打开主窗口</button>
  <button class="mini-btn" data-action="mini-hide" title="隐藏迷你窗">×</button>
</div>`;
}

export { isWatchRoom };
