// The optional login panels of TikTok, Kuaishou, Taobao and BIGO: each a
// small object with its status record, busy flag and generation counter,
// entered and left by the view switching and polled by the page timer.

import { loginPollDue } from "./assist";
import { invoke } from "./bridge";
import { escapeHtml as e, errorText, formatDateTime } from "./format";
import type { PanelHost } from "./review";
import type { Room } from "./types";

export interface LoginRecord {
  status: string;
  label: string;
  message: string;
  saved_at?: string;
  window_open?: boolean;
  source?: string;
}

type Platform = "tiktok" | "kuaishou" | "taobao" | "bigo";

interface PanelSpec {
  platform: Platform;
  view: string;
  initial: LoginRecord;
  statusCmd: string;
  openCmd: string;
  clearCmd: string;
  openArgs: (source: string) => Record<string, unknown>;
  needsSource?: string;
  openConfirm?: string;
  clearConfirm?: string;
  clearToast?: string;
}

const SPECS: Record<Platform, PanelSpec> = {
  tiktok: {
    platform: "tiktok",
    view: "tiktok-login",
    initial: { status: "logged_out", label: "未登录（可选）", message: "普通公开 TK 直播默认匿名检测，不必登录。官网明确要求登录的直播间才需要授权。" },
    statusCmd: "tiktok_login_status",
    openCmd: "open_tiktok_login",
    clearCmd: "logout_tiktok",
    openArgs: (source) => ({ consent: true, source }),
    openConfirm: "打开 TK 官方窗口，由您完成登录或验证；会话仅在本机加密保存。是否继续？",
    clearConfirm: "清除此软件保存的 TK 会话，需要登录的直播间之后需重新授权。是否继续？",
    clearToast: "本机 TK 授权已清除，公开直播继续匿名检测",
  },
  kuaishou: {
    platform: "kuaishou",
    view: "kuaishou-verification",
    initial: { status: "idle", label: "未启用（可选）", message: "未启用会话时匿名获取；登录成功后自动启用网页会话。" },
    statusCmd: "kuaishou_verification_status",
    openCmd: "open_kuaishou_verification",
    clearCmd: "clear_kuaishou_verification",
    openArgs: (source) => ({ source, login: true, consent: true }),
    needsSource: "请先填写或选择快手完整直播地址",
    openConfirm: "打开快手官方窗口，由您完成登录或验证；成功后自动在本机保存并启用。是否继续？",
    clearConfirm: "清除此软件保存的快手会话，之后恢复匿名获取。是否继续？",
    clearToast: "独立快手会话已清除，匿名检测继续",
  },
  taobao: {
    platform: "taobao",
    view: "taobao-login",
    initial: { status: "idle", label: "未启用（可选）", message: "公开直播可匿名录制，需要验证时再启用会话。" },
    statusCmd: "taobao_login_status",
    openCmd: "open_taobao_login",
    clearCmd: "clear_taobao_login",
    openArgs: (source) => ({ source, login: true, consent: true }),
    needsSource: "请先填写或选择淘宝网页直播间地址",
    openConfirm: "打开淘宝官方窗口，由您完成登录或验证；登录成功后自动在本机保存并启用。是否继续？",
    clearConfirm: "清除本软件的淘宝会话，之后恢复匿名获取。是否继续？",
    clearToast: "淘宝会话已清除",
  },
  bigo: {
    platform: "bigo",
    view: "bigo-login",
    initial: { status: "logged_out", label: "未登录（可选）", message: "公开直播可先尝试匿名录制，遇到登录提示时再登录。" },
    statusCmd: "bigo_login_status",
    openCmd: "open_bigo_login",
    clearCmd: "logout_bigo",
    openArgs: (source) => ({ consent: true, source }),
    clearToast: "已退出 BIGO，本机会话已清除",
  },
};

export const LOGIN_VIEW_PLATFORMS: Record<string, Platform> = {
  "tiktok-login": "tiktok",
  "kuaishou-verification": "kuaishou",
  "taobao-login": "taobao",
  "bigo-login": "bigo",
};

function isKuaishouTarget(room: Room): boolean {
  if (room.platform === "kuaishou") return true;
  try {
    const u = new URL(room.source.trim());
    return /(^|\.)kuaishou\.com$/i.test(u.hostname) && u.pathname.startsWith("/u/");
  } catch {
    return false;
  }
}

function isTaobaoTarget(room: Room): boolean {
  if (room.platform === "taobao") return true;
  try {
    const u = new URL(room.source.trim());
    return /(^|\.)taobao\.com$/i.test(u.hostname) && `${u.pathname}${u.search}`.includes("/live?");
  } catch {
    return false;
  }
}

export class LoginPanel {
  status: LoginRecord;
  visible = false;
  busy = false;
  generation = 0;
  lastPoll = 0;
  error = "";
  source = "";
  readonly spec: PanelSpec;
  private polling = false;

  constructor(
    platform: Platform,
    private host: PanelHost,
  ) {
    this.spec = SPECS[platform];
    this.status = { ...this.spec.initial };
  }

  get platform(): Platform {
    return this.spec.platform;
  }

  async enter(): Promise<void> {
    this.visible = true;
    const gen = ++this.generation;
    this.busy = true;
    this.error = "";
    this.redraw();
    try {
      const status = await invoke<LoginRecord>(this.spec.statusCmd);
      if (gen !== this.generation) return;
      this.status = status;
      if ((this.platform === "kuaishou" || this.platform === "taobao") && !this.source.trim() && status.source) this.source = status.source;
    } catch (err) {
      if (gen !== this.generation) return;
      this.error = errorText(err);
    }
    this.lastPoll = Date.now();
    this.busy = false;
    this.redraw();
  }

  leave(): void {
    this.visible = false;
    this.generation += 1;
    this.busy = false;
  }

  async poll(now: number = Date.now()): Promise<void> {
    if (!this.visible || this.busy || this.polling) return;
    if (!loginPollDue(this.platform, this.status, this.lastPoll, now)) return;
    this.polling = true;
    this.lastPoll = now;
    const gen = this.generation;
    try {
      const next = await invoke<LoginRecord>(this.spec.statusCmd);
      if (gen !== this.generation || this.busy) return;
      const before = this.status;
      if (this.platform === "tiktok") {
        this.status = next;
        this.error = "";
        this.redraw();
      } else if (this.platform === "bigo") {
        const changed = JSON.stringify(next) !== JSON.stringify(before);
        this.status = next;
        if (next.status === "ready" && before.status !== "ready") this.host.toast("BIGO登录成功，已自动启用", "success");
        if (changed) this.redraw();
      } else if (JSON.stringify(next) !== JSON.stringify(before)) {
        this.status = next;
        if (next.status === "ready") this.error = "";
        this.redraw();
      }
    } catch {
      /* a failed poll keeps the last status */
    } finally {
      this.polling = false;
    }
  }

  // While the address field or target select has the focus only the status
  // block and the buttons change, so typing is not disturbed.
  redraw(): void {
    if (!this.visible) return;
    const focused = document.activeElement as HTMLElement | null;
    const box = document.getElementById("login-state");
    if (focused && focused.closest?.("[data-login-field]") && box) {
      box.innerHTML = this.stateMarkup();
      const buttons = document.getElementById("login-buttons");
      if (buttons) {
        buttons.innerHTML = this.buttonsMarkup();
        this.host.bindScope(buttons);
      }
      return;
    }
    this.host.render();
  }

  private look(): string {
    const s = this.status.status;
    if (this.platform === "tiktok") return ["ready", "checking", "clearing", "logged_out", "expired"].includes(s) ? s : "error";
    if (this.platform === "bigo") return s === "ready" ? "ready" : s;
    return s;
  }

  private stateMarkup(): string {
    const st = this.status;
    const saved = st.saved_at && !Number.isNaN(Date.parse(st.saved_at)) ? st.saved_at : "";
    const savedLine =
      this.platform === "tiktok"
        ? saved
          ? `上次保存：${new Date(Date.parse(saved)).toLocaleString("zh-CN", { hour12: false })}`
          : ""
        : this.platform === "kuaishou"
          ? saved
            ? `上次确认：${formatDateTime(saved)}`
            : ""
          : this.platform === "taobao" && saved
            ? `上次检查：${formatDateTime(saved)}`
            : "";
    return `<div class="login-state ${e(this.look())}"><b>${e(st.label)}</b><span>${e(st.message)}</span>${savedLine ? `<small>${e(savedLine)}</small>` : ""}${
      this.platform === "kuaishou" && st.source ? `<small>会话最近确认的目标：${e(st.source)}</small>` : ""
    }</div>${this.error ? `<p class="error-text">${e(this.error)}</p>` : ""}`;
  }

  private buttonsMarkup(): string {
    const open = !!this.status.window_open;
    const off = this.busy ? " disabled" : "";
    const labels: Record<Platform, [string, string, string]> = {
      tiktok: ["TK登录", "重新打开 TK 登录", "退出并清除本机 TK 会话"],
      kuaishou: ["快手登录", "重新打开快手登录", "退出并清除快手会话"],
      taobao: ["淘宝登录", "重新打开淘宝登录", "退出并清除会话"],
      bigo: ["BIGO登录", "返回 BIGO 登录窗口", "退出并清除会话"],
    };
    const [first, reopen, clear] = labels[this.platform];
    const openLabel = this.busy && (this.platform === "tiktok" || this.platform === "bigo") ? "正在处理…" : open ? reopen : first;
    return `<button class="btn primary" data-action="login-open"${off}>${e(openLabel)}</button><button class="btn" data-action="login-clear"${off}>${e(clear)}</button>`;
  }

  private targetSelect(rooms: Room[], label: string): string {
    const list = rooms.slice(0, 200);
    if (!this.source.trim() && list.length > 0) this.source = list[0].source;
    return `<label class="field"><span class="field-label">${e(label)}</span><select data-login-field="1" data-action="login-target"><option value="">—</option>${list
      .map((r) => `<option value="${e(r.source)}"${r.source === this.source ? " selected" : ""}>${e(`${r.name} · ${r.source}`)}</option>`)
      .join("")}</select></label>`;
  }

  markup(): string {
    const rooms = this.host.snapshot.rooms;
    const state = `<div id="login-state">${this.stateMarkup()}</div>`;
    const buttons = `<div class="row" id="login-buttons">${this.buttonsMarkup()}</div>`;
    const field = (placeholder: string, paste = false) =>
      `<div class="row"><input class="link-field" data-login-field="1" data-input="loginSource" maxlength="2048" placeholder="${e(placeholder)}" value="${e(this.source)}" />${
        paste ? `<button class="btn small" data-action="login-paste">粘贴</button>` : ""
      }</div>`;
    const tip = (done: string) => `<p class="note">${this.busy ? "正在处理，请稍候…" : e(done)}</p>`;
    switch (this.platform) {
      case "tiktok":
        return `<section class="panel login-panel" data-login="tiktok">
<p class="notice">仅用于 TikTok。普通公开直播不必登录，遇到官网登录提示时再使用。</p>
<header class="panel-head"><div><h2>TikTok 官方登录</h2><p>可选授权 · 仅在需要登录的直播间使用</p></div></header>
${state}${buttons}
<p class="note">在官方窗口完成登录，软件自动保存并启用，完成后自动关闭窗口。</p>
<label class="field"><span class="field-label">需要验证的 TK 直播间（可选）</span>${field("https://www.tiktok.com/@主播/live")}<small>需要确认年龄等观看资格时，填写完整地址，再点击“TK登录”。</small></label>
<ol class="help-steps"><li>点击“TK登录”，在弹出的官方窗口中由本人完成登录或验证。</li><li>登录成功后会话在本机加密保存并自动启用。</li><li>回到录制页重新检测需要登录的直播间。</li></ol>
<p class="note">代理设置留空时使用环境变量 https_proxy / http_proxy 中的代理，没有则直连（不读取桌面的代理设置）；更换网络线路后需要重新登录；登录不能修复网络故障或缺少的观看权限。</p>
</section>`;
      case "kuaishou":
        return `<section class="panel login-panel" data-login="kuaishou">
<p class="notice">仅用于快手。登录不是必选项；启用会话后优先使用，未启用时匿名获取。</p>
<header class="panel-head"><div><h2>快手官方登录</h2><p>完成登录或验证后，自动保存并启用</p></div></header>
${state}
${this.targetSelect(rooms.filter(isKuaishouTarget), "从已有快手任务选择")}
${field("https://live.kuaishou.com/u/主播号")}<small>选择已有快手任务，或粘贴完整直播间地址。</small>
${buttons}${tip("登录或验证完成后自动保存并启用，完成后自动关闭窗口。")}
<ol class="help-steps"><li>选择或粘贴需要验证的快手直播间地址。</li><li>点击“快手登录”，在官方窗口中由本人完成登录或验证。</li><li>成功后会话自动保存并启用，窗口自动关闭。</li></ol>
</section>`;
      case "taobao":
        return `<section class="panel login-panel" data-login="taobao">
<header class="panel-head"><div><h2>淘宝官方登录</h2><p>公开直播可直接录制；遇到验证时，可在这里启用网页会话。</p></div></header>
${state}
${this.targetSelect(rooms.filter(isTaobaoTarget), "从已有淘宝任务选择")}
${field("https://tbzb.taobao.com/live?liveId=123456", true)}<small>请选择淘宝网页直播间地址，或粘贴上面格式的网址。</small>
${buttons}${tip("登录后自动保存并启用，完成后自动关闭窗口。")}
<ol class="help-steps"><li>选择或粘贴淘宝网页直播间地址。</li><li>点击“淘宝登录”，在官方窗口中由本人完成登录。</li><li>登录成功不代表每个直播间都能录制，请以任务检测结果为准。会话失效时请重新登录。</li></ol>
</section>`;
      case "bigo":
        return `<section class="panel login-panel" data-login="bigo">
<header class="panel-head"><div><h2>BIGO 官方登录</h2><p>遇到登录要求时使用</p></div></header>
${state}
<label class="field"><span class="field-label">需要登录或验证的直播间（可选）</span>${field("粘贴 BIGO 主播网页或完整分享链接")}</label>
${buttons}
<p class="note">登录成功后自动保存并启用，完成后自动关闭窗口。</p>
<ol class="help-steps"><li>粘贴遇到登录提示的直播间（可留空）。</li><li>点击“BIGO登录”，在官方窗口中由本人完成登录。</li><li>成功后会话自动保存并启用。</li></ol>
</section>`;
    }
  }

  async act(name: string, el: HTMLElement): Promise<void> {
    if (!this.visible) return;
    if (name === "login-target") {
      this.source = (el as HTMLSelectElement).value;
      const input = document.querySelector<HTMLInputElement>('[data-input="loginSource"]');
      if (input) input.value = this.source;
      return;
    }
    if (name === "login-paste") {
      const before = this.source;
      let text: string;
      try {
        text = (await navigator.clipboard.readText()).trim();
      } catch {
        this.host.toast("无法读取剪贴板，请按 Ctrl+V 粘贴", "error");
        return;
      }
      if (this.source !== before) return;
      this.source = text;
      const input = document.querySelector<HTMLInputElement>('[data-input="loginSource"]');
      if (input) input.value = text;
      return;
    }
    if (this.busy) return;
    const spec = this.spec;
    const opening = name === "login-open";
    if (!opening && name !== "login-clear") return;
    const source = this.source.trim();
    if (opening && spec.needsSource && !source) {
      this.host.toast(spec.needsSource, "error");
      return;
    }
    const question = opening ? spec.openConfirm : spec.clearConfirm;
    if (question && !confirm(question)) return;
    const gen = ++this.generation;
    this.busy = true;
    this.error = "";
    this.redraw();
    try {
      const status = opening ? await invoke<LoginRecord>(spec.openCmd, spec.openArgs(source)) : await invoke<LoginRecord>(spec.clearCmd);
      if (gen !== this.generation) return;
      this.status = status;
      this.host.toast(opening ? status.message : (spec.clearToast ?? status.message), "success");
    } catch (err) {
      if (gen !== this.generation) return;
      this.error = errorText(err);
      this.host.toast(this.error, "error");
    }
    this.busy = false;
    this.lastPoll = Date.now();
    this.redraw();
  }
}
