// The page controller: state, polling, render-then-bind and the actions.

import { invoke, WINDOW_CALLS } from "./bridge";
import { defaultSnapshot } from "./defaults";
import { errorText, qualityFormatLabel, shortFolder } from "./format";
import { BOOT_ATTEMPTS, bootDelayMs, dueThumbnails, isNotReadyText, singleFlight } from "./flow";
import {
  buildPolicyCalls,
  buildSettingsRecord,
  importSummary,
  NOTICE_KEY,
  NOTICE_SPAN_MS,
  noticeHiddenUntilValid,
  type PolicyFormValues,
  type SettingsFormValues,
} from "./forms";
import { installLinkMenu } from "./linkMenu";
import { isWatchRoom, roomMode } from "./rules";
import { importBackupToast, shownFile, transcodeToast, type BackupImportResult, type WatchItem } from "./assist";
import { LoginPanel, LOGIN_VIEW_PLATFORMS } from "./logins";
import { newWatchPanel, recentProductRow, capturedRooms, type ProductEventRow, type SelfCheckItem } from "./panels";
import { ReviewPanel } from "./review";
import type { FetchStatus, ImportRoomsResult, Settings, Snapshot } from "./types";
import { ASSISTANT_VIEWS, cardListMarkup, confirmMarkup, detectionDetailsMarkup, filteredRooms, LOGIN_VIEWS, miniMarkup, shellMarkup } from "./views";

type ToastKind = "default" | "success" | "error";
type Handler = (el: HTMLElement, ev: Event) => Promise<void> | void;

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const FETCH_PLATFORMS: [string, string][] = [
  ["kuaishou", "kuaishou_fetch_statuses"],
  ["taobao", "taobao_fetch_statuses"],
  ["bigo", "bigo_fetch_statuses"],
];

// A selector that finds the same control in a redrawn dialog.
function focusKey(el: Element | null): string {
  if (!(el instanceof HTMLElement) || !el.closest(".dialog")) return "";
  if (el.id) return `#${CSS.escape(el.id)}`;
  const attrs = ["name", "value", "data-action", "data-room"]
    .filter((a) => el.hasAttribute(a))
    .map((a) => `[${a}="${CSS.escape(el.getAttribute(a)!)}"]`)
    .join("");
  return attrs ? `${el.tagName.toLowerCase()}${attrs}` : "";
}

export class Controller {
  isMini: boolean;
  snapshot: Snapshot = defaultSnapshot();
  view = "rooms";
  renderedView = "rooms";
  dialog: string | null = null;
  assistantExpanded = false;
  loginExpanded = false;
  assistantNoticeAccepted = false;
  assistantNoticeTarget: { view: string; recordingId?: string } | null = null;
  busy = false;
  backendReady = false;
  search = "";
  quickInput = "";
  roomFilter: "all" | "live" = "all";
  groupFilter = "";
  detectingAll = false;
  bulkDeleteSelection = new Set<string>();
  editRoomId: string | null = null;
  editModeOverride: string | null = null;
  manualDetectionRoomId: string | null = null;
  thumbnails = new Map<string, string>();
  thumbnailRequestedAt = new Map<string, number>();
  thumbnailInFlight = new Set<string>();
  fetchStatuses: Record<string, Map<string, FetchStatus>> = {};
  savingSettings = false;
  linkMenuOpen = false;
  transcodeMode: "remux" | "h264" = "remux";
  deleteSourceAfterTranscode = false;
  selfCheck: SelfCheckItem[] | null = null;
  watch = newWatchPanel();
  selectedProductRecordingId: string | null = null;
  productEvents: ProductEventRow[] = [];
  review: ReviewPanel;
  logins: Record<string, LoginPanel>;

  private root: HTMLElement;
  private refreshGuard = singleFlight<void>();
  private miniGuard = singleFlight<void>();
  private toastTimer: ReturnType<typeof setTimeout> | undefined;
  private detailsText = "";
  private renderedDialog: string | null = null;
  private closeConfirm: ((ok: boolean) => void) | null = null;

  constructor(root: HTMLElement, isMini: boolean) {
    this.root = root;
    this.isMini = isMini;
    this.review = new ReviewPanel(this);
    this.logins = Object.fromEntries(
      Object.entries(LOGIN_VIEW_PLATFORMS).map(([view, platform]) => [view, new LoginPanel(platform, this)]),
    );
  }

  loginPanel(view: string): LoginPanel | undefined {
    return this.logins[view];
  }

  // --- start ---

  async start(): Promise<void> {
    document.addEventListener("contextmenu", (ev) => ev.preventDefault(), true);
    if (this.isMini) {
      document.body.classList.add("mini");
      this.root.innerHTML = miniMarkup(this);
      this.bind(this.root);
      this.installDropEntry();
      this.fitMiniWindow();
      if (await this.windowVisible()) await this.refresh(false);
      setInterval(() => {
        void this.miniGuard(async () => {
          if (await this.windowVisible()) await this.refresh(true);
        });
      }, 1000);
      return;
    }
    this.drawTitleBar();
    // Esc answers the topmost page dialog as its cancel button would.
    document.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape" || ev.isComposing) return;
      if (this.closeConfirm) this.closeConfirm(false);
      else if (this.dialog) this.closeDialog();
      else return;
      ev.preventDefault();
    });
    installLinkMenu(this);
    this.root.innerHTML = `<div class="boot"><img src="icon.svg" alt="" /><h1>泰萨直播录屏</h1><p>正在连接录制引擎…</p></div>`;
    this.installDropEntry();
    await this.refresh(false);
    setInterval(() => void this.tick(), 2000);
  }

  // The 2-second timer: a quiet refresh, then the poll of the open panel.
  private async tick(): Promise<void> {
    await this.refresh(true).catch(() => undefined);
    if (this.view === "review") await this.review.poll().catch(() => undefined);
    const panel = this.loginPanel(this.view);
    if (panel) await panel.poll().catch(() => undefined);
  }

  // The desktop shell reports file drags over the window by evaluating
  // __plumacastDragOver(true | false) and drops by __plumacastDrop(paths).
  private installDropEntry(): void {
    const g = globalThis as unknown as {
      __plumacastDragOver?: (over: boolean) => void;
      __plumacastDrop?: (paths: unknown) => Promise<void>;
    };
    g.__plumacastDragOver = (over: boolean) => this.markDropTarget(!!over);
    g.__plumacastDrop = async (paths: unknown) => {
      this.markDropTarget(false);
      const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string" && p.length > 0) : [];
      try {
        await this.enqueueTranscodes(list);
      } catch (err) {
        this.toast(errorText(err), "error");
      }
    };
  }

  private markDropTarget(over: boolean): void {
    let overlay = document.getElementById("drop-overlay");
    if (over && !overlay) {
      overlay = document.createElement("div");
      overlay.id = "drop-overlay";
      overlay.textContent = "松开鼠标，加入安全转码队列";
      document.body.appendChild(overlay);
    }
    document.body.classList.toggle("drop-target", over);
    if (overlay) overlay.hidden = !over;
  }

  async enqueueTranscodes(paths: string[]): Promise<void> {
    if (paths.length === 0) return;
    const jobs = await invoke<string[]>("start_transcodes", {
      paths,
      mode: this.transcodeMode,
      deleteSource: this.deleteSourceAfterTranscode,
    });
    const n = Array.isArray(jobs) ? jobs.length : 0;
    this.view = "recordings";
    this.toast(transcodeToast(n, this.deleteSourceAfterTranscode), "success");
    await this.refresh(false);
  }

  async refreshWatch(): Promise<void> {
    try {
      this.watch.items = await invoke<WatchItem[]>("wechat_watch_status");
      this.watch.statusError = "";
    } catch {
      this.watch.statusError = "视频号值守状态暂时无法读取，请稍后重试；不能据此认定正在监控。";
    }
  }

  private async windowVisible(): Promise<boolean> {
    try {
      return (await invoke<boolean>(WINDOW_CALLS.isVisible)) !== false;
    } catch {
      return document.visibilityState !== "hidden";
    }
  }

  private drawTitleBar(): void {
    document.body.classList.add("framed");
    const bar = document.createElement("div");
    bar.className = "title-bar";
    bar.innerHTML = `<div class="drag-area" data-drag="1"><img src="icon.svg" alt="" /><span>泰萨直播录屏</span></div>
<div class="caption"><button data-caption="minimize">最小化</button><button data-caption="maximize">最大化</button><button data-caption="close">关闭</button></div>`;
    document.body.insertBefore(bar, this.root);
    const maxButton = bar.querySelector<HTMLButtonElement>('[data-caption="maximize"]')!;
    let toggling = false;
    const relabel = async () => {
      try {
        maxButton.textContent = (await invoke<boolean>(WINDOW_CALLS.isMaximized)) ? "还原" : "最大化";
      } catch {
        /* the label stays */
      }
    };
    const call = async (cmd: string) => {
      try {
        await invoke(cmd);
      } catch {
        this.toast("窗口操作未完成，请稍后重试。", "error");
      }
    };
    bar.querySelector('[data-caption="minimize"]')!.addEventListener("click", () => void call(WINDOW_CALLS.minimize));
    bar.querySelector('[data-caption="close"]')!.addEventListener("click", () => void call(WINDOW_CALLS.close));
    maxButton.addEventListener("click", async () => {
      if (toggling) return;
      toggling = true;
      await call(WINDOW_CALLS.toggleMaximize);
      await relabel();
      toggling = false;
    });
    window.addEventListener("resize", () => void relabel());
    window.addEventListener("focus", () => document.body.classList.remove("inactive"));
    window.addEventListener("blur", () => document.body.classList.add("inactive"));
  }

  // --- refresh ---

  private async readSnapshot(): Promise<Snapshot> {
    if (this.backendReady) return invoke<Snapshot>("get_snapshot");
    for (let n = 0; ; n += 1) {
      try {
        return await invoke<Snapshot>("get_snapshot");
      } catch (err) {
        if (n + 1 >= BOOT_ATTEMPTS || !isNotReadyText(errorText(err))) throw err;
        await sleep(bootDelayMs(n));
      }
    }
  }

  refresh(quiet: boolean): Promise<void> {
    return this.refreshGuard(() => this.runRefresh(quiet));
  }

  private async runRefresh(quiet: boolean): Promise<void> {
    try {
      this.snapshot = await this.readSnapshot();
      this.backendReady = true;
      if (this.isMini) {
        this.renderMini();
        return;
      }
      const rooms = this.snapshot.rooms;
      for (const [platform, cmd] of FETCH_PLATFORMS) {
        const ids = new Set(rooms.filter((r) => r.platform === platform).map((r) => r.id));
        if (ids.size === 0) {
          delete this.fetchStatuses[platform];
          continue;
        }
        try {
          const list = await invoke<FetchStatus[]>(cmd);
          this.fetchStatuses[platform] = new Map(list.filter((f) => ids.has(f.room_id)).map((f) => [f.room_id, f]));
        } catch {
          /* the old map stays */
        }
      }
      if (this.view === "tools" || rooms.some(isWatchRoom)) await this.refreshWatch();
      this.refreshDetectionDetails();
      if (quiet && this.holdsStill()) return;
      this.render();
    } catch (err) {
      if (quiet) return;
      this.toast(errorText(err), "error");
      if (this.isMini) this.renderMini();
      else if (this.backendReady) this.render();
    }
  }

  private holdsStill(): boolean {
    if (this.dialog) return true;
    const focused = document.activeElement;
    if (focused && ["INPUT", "TEXTAREA", "SELECT"].includes(focused.tagName)) return true;
    if (this.linkMenuOpen) return true;
    return this.view === "settings" || this.view === "review" || LOGIN_VIEWS.includes(this.view);
  }

  private refreshDetectionDetails(): void {
    if (this.dialog !== "edit-room") return;
    const room = this.snapshot.rooms.find((r) => r.id === this.editRoomId);
    const box = document.getElementById("detect-details");
    if (!room || !box) return;
    const text = detectionDetailsMarkup(this, room);
    if (text !== this.detailsText) {
      box.innerHTML = text;
      this.detailsText = text;
    }
  }

  // --- render ---

  render(): void {
    if (this.isMini) {
      this.renderMini();
      return;
    }
    if (this.renderedView === "review") this.review.rememberPlayer();
    const old = Array.from(this.root.childNodes);
    const content = document.getElementById("content");
    const sameView = this.renderedView === this.view;
    const scroll = sameView && content ? { top: content.scrollTop } : null;
    const events = document.getElementById("event-list");
    const eventScroll =
      sameView && events ? { fromBottom: events.scrollHeight - events.scrollTop, atBottom: events.scrollHeight - events.scrollTop - events.clientHeight <= 24 } : null;
    const focused = this.dialog && this.dialog === this.renderedDialog ? focusKey(document.activeElement) : "";
    try {
      const markup = shellMarkup(this);
      this.root.innerHTML = markup;
      this.bind(this.root);
      this.detailsText = document.getElementById("detect-details")?.innerHTML ?? "";
      this.focusDialog(focused);
    } catch (err) {
      this.root.replaceChildren(...old);
      this.view = this.renderedView;
      console.error("UI_RENDER_FAILED", err);
      invoke("report_ui_error", { message: errorText(err).slice(0, 1024) }).catch(() => undefined);
      this.toast("界面刷新失败，已保留原页面，请导出诊断信息。", "error");
      return;
    }
    this.renderedView = this.view;
    const view = this.view;
    if (view === "review") this.review.restorePlayer();
    requestAnimationFrame(() => {
      if (this.renderedView !== view) return;
      const c = document.getElementById("content");
      if (c && scroll) c.scrollTop = scroll.top;
      const ev = document.getElementById("event-list");
      if (ev && eventScroll) ev.scrollTop = eventScroll.atBottom ? ev.scrollHeight : ev.scrollHeight - eventScroll.fromBottom;
    });
    if (this.view === "rooms" || this.view === "tools") this.requestThumbnails();
  }

  // A dialog just opened takes the focus in its first field; one drawn again
  // keeps it where it was.
  private focusDialog(previous: string): void {
    const opened = this.dialog !== this.renderedDialog;
    this.renderedDialog = this.dialog;
    const dialog = this.root.querySelector<HTMLElement>(".dialog");
    if (!dialog) return;
    const again = previous ? dialog.querySelector<HTMLElement>(previous) : null;
    if (again) {
      again.focus();
      return;
    }
    if (!opened) return;
    const first =
      dialog.querySelector<HTMLElement>("input:not([type=hidden]):not(:disabled):not([readonly]), textarea:not(:disabled), select:not(:disabled)") ??
      dialog.querySelector<HTMLElement>(".dialog-actions .btn.primary:not(:disabled), .dialog-actions .btn:not(:disabled)");
    first?.focus();
  }

  // Asks before a deed that cannot be undone, over whatever dialog is open;
  // its button names the deed. Answers false for 取消, Esc or the backdrop.
  askConfirm(question: string, deed: string): Promise<boolean> {
    this.closeConfirm?.(false);
    const back = document.activeElement as HTMLElement | null;
    const layer = document.createElement("div");
    layer.className = "backdrop confirm-layer";
    layer.innerHTML = confirmMarkup(question, deed);
    document.body.appendChild(layer);
    return new Promise((resolve) => {
      const done = (ok: boolean) => {
        if (this.closeConfirm !== done) return;
        this.closeConfirm = null;
        layer.remove();
        if (back && back.isConnected) back.focus();
        resolve(ok);
      };
      this.closeConfirm = done;
      layer.querySelector('[data-confirm="cancel"]')!.addEventListener("click", () => done(false));
      layer.querySelector('[data-confirm="ok"]')!.addEventListener("click", () => done(true));
      layer.addEventListener("click", (ev) => {
        if (ev.target === layer) done(false);
      });
      layer.querySelector<HTMLElement>('[data-confirm="cancel"]')!.focus();
    });
  }

  private renderMini(): void {
    try {
      this.root.innerHTML = miniMarkup(this);
      this.bind(this.root);
      this.installDropEntry();
      this.fitMiniWindow();
    } catch (err) {
      console.error("UI_RENDER_FAILED", err);
      invoke("report_ui_error", { message: errorText(err).slice(0, 1024) }).catch(() => undefined);
    }
  }

  // The mini window takes the size of its bar with the texts unclipped (the
  // shell bounds it). It grows at once but shrinks only by a clear step, so
  // the ticking time does not resize it every second.
  private miniSize = { width: 0, height: 0 };
  private fitMiniWindow(): void {
    const bar = this.root.querySelector<HTMLElement>(".mini-bar");
    if (!bar) return;
    // The bar as wide as its parts want, measured and put back at once.
    bar.style.width = "max-content";
    const natural = bar.offsetWidth;
    bar.style.width = "";
    const pad = parseFloat(getComputedStyle(document.body).paddingLeft) + parseFloat(getComputedStyle(document.body).paddingRight);
    const padY = parseFloat(getComputedStyle(document.body).paddingTop) + parseFloat(getComputedStyle(document.body).paddingBottom);
    // In steps of 16 px: the ticking figures of the line change its width a little.
    const width = Math.ceil((natural + pad + 2) / 16) * 16;
    const height = Math.ceil(bar.offsetHeight + padY);
    const last = this.miniSize;
    if (height === last.height && width <= last.width && width >= last.width - 24) return;
    this.miniSize = { width, height };
    invoke("window:fit_content", { width, height }).catch(() => undefined);
  }

  bindScope(scope: HTMLElement): void {
    this.bind(scope);
  }

  private bind(scope: HTMLElement): void {
    scope.querySelectorAll<HTMLElement>("[data-action]").forEach((el) => {
      const type = el.tagName === "SELECT" || (el instanceof HTMLInputElement && el.type !== "button") ? "change" : "click";
      el.addEventListener(type, (ev) => void this.runAction(el.dataset.action!, el, ev));
    });
    scope.querySelectorAll<HTMLElement>("[data-view]").forEach((el) => {
      if (el.tagName === "DIV") return;
      el.addEventListener("click", () => void this.switchView(el.dataset.view!).catch((e) => this.toast(errorText(e), "error")));
    });
    scope.querySelectorAll<HTMLElement>("[data-backdrop]").forEach((el) => {
      el.addEventListener("click", (ev) => {
        if (ev.target === el) this.closeDialog();
      });
    });
    scope.querySelectorAll<HTMLInputElement>("[data-input]").forEach((el) => {
      el.addEventListener("input", () => {
        if (el.dataset.input === "search") {
          this.search = el.value;
          this.redrawCards();
        } else if (el.dataset.input === "quickInput") {
          this.quickInput = el.value;
        } else if (el.dataset.input === "watchName") {
          this.watch.name = el.value;
        } else if (el.dataset.input === "loginSource") {
          const panel = this.loginPanel(this.view);
          if (panel) panel.source = el.value;
        }
      });
      if (el.dataset.input === "quickInput") {
        el.addEventListener("keydown", (ev) => {
          if (ev.key === "Enter" && !ev.isComposing) void this.runAction("quick-add", el, ev);
        });
      }
    });
    scope.querySelectorAll<HTMLFormElement>("form[data-submit]").forEach((form) => {
      form.addEventListener("submit", (ev) => {
        ev.preventDefault();
        void this.runAction(form.dataset.submit!, form, ev);
      });
    });
    // Collapsible panels keep their open state across redraws.
    scope.querySelectorAll<HTMLDetailsElement>("details[data-expand]").forEach((el) => {
      el.addEventListener("toggle", () => {
        if (el.dataset.expand === "watch") this.watch.expanded = el.open;
        else if (el.dataset.expand === "gpu") this.review.gpuExpanded = el.open;
      });
    });
    scope.querySelectorAll<HTMLElement>("[data-drag]").forEach((el) => {
      el.addEventListener("mousedown", (ev) => {
        if (ev.button === 0 && !(ev.target as HTMLElement).closest("button")) invoke(WINDOW_CALLS.startDragging).catch(() => undefined);
      });
    });
  }

  private redrawCards(): void {
    const list = document.getElementById("card-list");
    if (!list) return;
    list.innerHTML = cardListMarkup(this);
    this.bind(list);
  }

  toast(text: string, kind: ToastKind = "default"): void {
    let el = document.getElementById("toast");
    if (!el) {
      el = document.createElement("div");
      el.id = "toast";
      document.body.appendChild(el);
    }
    el.className = `toast ${kind}`;
    el.textContent = text;
    el.hidden = false;
    clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      el!.hidden = true;
    }, 3500);
  }

  private async runAction(name: string, el: HTMLElement, ev: Event): Promise<void> {
    const handler: Handler | undefined = name.startsWith("review-")
      ? (x, e) => this.review.act(name, x, e)
      : name.startsWith("login-")
        ? (x) => this.loginPanel(this.view)?.act(name, x)
        : this.actions[name];
    if (!handler) return;
    try {
      await handler(el, ev);
    } catch (err) {
      this.busy = false;
      this.toast(errorText(err), "error");
      // The room dialog's fields are the user's unsaved edits: a redraw would
      // put the stored values back, so a refused save leaves them as typed.
      if (this.dialog !== "edit-room") this.render();
    }
  }

  // --- views and dialogs ---

  private noticeDue(): boolean {
    if (this.assistantNoticeAccepted) return false;
    try {
      return !noticeHiddenUntilValid(localStorage.getItem(NOTICE_KEY), Date.now());
    } catch {
      return true;
    }
  }

  async switchView(view: string, recordingId?: string): Promise<void> {
    if (ASSISTANT_VIEWS.includes(view) && this.noticeDue()) {
      this.assistantNoticeTarget = { view, recordingId };
      this.dialog = "assistant-notice";
      this.render();
      return;
    }
    if (!ASSISTANT_VIEWS.includes(view)) this.assistantNoticeAccepted = false;
    const leaving = this.view;
    if (leaving === "review" && (view !== "review" || recordingId)) {
      if (view !== "review") this.review.leave();
    }
    if (leaving !== view) this.loginPanel(leaving)?.leave();
    if (LOGIN_VIEWS.includes(view)) this.loginExpanded = true;
    if (ASSISTANT_VIEWS.includes(view)) this.assistantExpanded = true;
    this.view = view;
    this.render();
    const panel = this.loginPanel(view);
    if (panel && leaving !== view) await panel.enter();
    if (view === "review") {
      try {
        await this.review.enter(recordingId);
      } catch (err) {
        this.toast(errorText(err), "error");
        this.review.redraw();
      }
    }
    if (view === "tools" && leaving !== view) {
      await this.refreshWatch();
      if (this.view === "tools") this.render();
    }
  }

  closeDialog(): void {
    this.dialog = null;
    this.editRoomId = null;
    this.editModeOverride = null;
    this.bulkDeleteSelection.clear();
    this.busy = false;
    this.render();
  }

  private openRoomDialog(roomId: string, modeOverride: string | null): void {
    this.editRoomId = roomId;
    this.editModeOverride = modeOverride;
    this.dialog = "edit-room";
    this.render();
  }

  // --- thumbnails ---

  private requestThumbnails(): void {
    const s = this.snapshot;
    const rooms = this.view === "rooms" ? filteredRooms(this) : s.rooms.filter((r) => r.platform === "wechat");
    const candidates = rooms.map((r) => ({
      id: r.id,
      fast: r.platform === "wechat" || s.active.some((a) => a.room_id === r.id),
      hasPicture: this.thumbnails.has(r.id),
    }));
    const now = Date.now();
    const ids = dueThumbnails(candidates, now, this.thumbnailRequestedAt, this.thumbnailInFlight);
    if (ids.length === 0) return;
    let changed = false;
    const calls = ids.map(async (id) => {
      this.thumbnailRequestedAt.set(id, now);
      this.thumbnailInFlight.add(id);
      try {
        const picture = await invoke<string | null>("room_thumbnail", { roomId: id });
        if (picture && this.thumbnails.get(id) !== picture) {
          this.thumbnails.set(id, picture);
          changed = true;
        }
      } catch {
        /* no picture this time */
      } finally {
        this.thumbnailInFlight.delete(id);
      }
    });
    void Promise.all(calls).then(() => {
      const focused = document.activeElement;
      const fieldFocused = !!focused && ["INPUT", "TEXTAREA", "SELECT"].includes(focused.tagName);
      if (changed && (this.view === "rooms" || this.view === "tools") && !fieldFocused && !this.dialog) this.render();
    });
  }

  // --- forms ---

  private settingsFormValues(form: HTMLFormElement): SettingsFormValues {
    const text: Record<string, string> = {};
    const checked: Record<string, boolean> = {};
    form.querySelectorAll<HTMLInputElement | HTMLSelectElement>("input, select").forEach((el) => {
      if (!el.name) return;
      if (el instanceof HTMLInputElement && el.type === "checkbox") checked[el.name] = el.checked;
      else text[el.name] = el.value;
    });
    return { text, checked };
  }

  private settingsRecord(): Settings {
    const form = document.getElementById("settings-form") as HTMLFormElement;
    return buildSettingsRecord(this.snapshot.settings, this.settingsFormValues(form));
  }

  // "切换备用目录" with no fallback folder would stop the recordings at the
  // disk guard instead: the form stays as typed and the folder is asked for.
  private fallbackReady(form: HTMLFormElement): boolean {
    const record = this.settingsRecord();
    if (record.low_space_action !== "switch" || record.fallback_record_dir.trim()) return true;
    this.toast("请先选择备用录制目录", "error");
    (form.querySelector('[data-action="choose-fallback-dir"]') as HTMLElement | null)?.focus();
    return false;
  }

  private policyValues(form: HTMLFormElement): PolicyFormValues {
    const room = this.snapshot.rooms.find((r) => r.id === this.editRoomId);
    const value = (name: string) => (form.elements.namedItem(name) as HTMLInputElement | null)?.value ?? "";
    const ticked = (name: string) =>
      Array.from(form.querySelectorAll<HTMLInputElement>(`input[name="${name}"]`))
        .filter((i) => i.checked)
        .map((i) => i.value);
    return {
      mode: (ticked("mode")[0] ?? "manual") as PolicyFormValues["mode"],
      currentScheduleEnabled: room?.watch_schedule_enabled ?? false,
      name: value("name"),
      groupName: value("group_name"),
      tagsText: value("tags"),
      quality: value("quality"),
      recordFormat: value("record_format"),
      recordDir: value("record_dir"),
      templateId: value("template_id"),
      segmentMode: value("segment_mode"),
      segmentMinutes: value("segment_minutes"),
      maxDurationMode: value("max_duration_mode"),
      maxHours: value("max_hours"),
      maxMinutes: value("max_minutes"),
      notificationMode: value("notification_mode"),
      notificationEvents: ticked("notification_event"),
      watchStartTime: value("watch_start_time"),
      watchEndTime: value("watch_end_time"),
      watchDays: ticked("watch_day").map(Number),
      productTrackingMode: (form.elements.namedItem("product_tracking") as HTMLInputElement | null)?.checked ? "on" : "off",
    };
  }

  private async saveRoomDialog(): Promise<void> {
    const form = document.getElementById("room-form") as HTMLFormElement;
    const roomId = form.dataset.room!;
    if (!this.snapshot.rooms.some((r) => r.id === roomId)) throw new Error("主播不存在");
    const built = buildPolicyCalls(this.policyValues(form));
    if (!built.ok) throw new Error(built.error);
    const { calls } = built;
    await invoke("set_room_metadata", { roomId, ...calls.metadata });
    await invoke("set_room_options", { roomId, ...calls.options });
    await invoke("set_room_policy", { roomId, ...calls.policy });
    await invoke("set_room_auto", { roomId, ...calls.auto });
  }

  private async importText(text: string): Promise<void> {
    const result = await invoke<ImportRoomsResult>("import_rooms", { text, autoRecord: false });
    const t = importSummary(result, false);
    this.toast(t.text, t.kind);
  }

  private async saveDefaults(quality: string, format: string): Promise<void> {
    const saved = await invoke<Settings>("save_settings", { settings: { ...this.snapshot.settings, quality, record_format: format } });
    this.snapshot.settings = saved;
    this.toast(`默认参数：${qualityFormatLabel(saved.quality, saved.record_format)}`, "success");
    this.render();
  }

  // --- actions ---

  private actions: Record<string, Handler> = {
    "toggle-mini": async () => {
      await invoke("toggle_mini_window");
    },
    "open-help": () => {
      this.dialog = "help";
      this.render();
    },
    "close-dialog": () => this.closeDialog(),
    "toggle-login-group": () => {
      this.loginExpanded = !this.loginExpanded;
      this.render();
    },
    "toggle-assistant-group": () => {
      if (!this.assistantExpanded && this.noticeDue()) {
        this.assistantNoticeTarget = null;
        this.dialog = "assistant-notice";
        this.render();
        return;
      }
      this.assistantExpanded = !this.assistantExpanded;
      this.render();
    },
    "accept-notice": async () => {
      const box = document.getElementById("notice-7days") as HTMLInputElement | null;
      if (box?.checked) {
        try {
          localStorage.setItem(NOTICE_KEY, String(Date.now() + NOTICE_SPAN_MS));
        } catch {
          this.toast("本次已确认；七天提醒设置未能保存，下次进入时仍会提示", "error");
        }
      }
      this.assistantNoticeAccepted = true;
      this.assistantExpanded = true;
      this.dialog = null;
      const target = this.assistantNoticeTarget;
      this.assistantNoticeTarget = null;
      if (target) await this.switchView(target.view, target.recordingId);
      else this.render();
    },
    // quick-add bar
    "quick-add": async () => {
      if (this.busy) return;
      const input = document.getElementById("quick-input") as HTMLInputElement;
      const text = input.value;
      if (!text.trim()) {
        this.toast("请先粘贴主播主页、直播间链接", "error");
        return;
      }
      this.busy = true;
      this.render();
      await this.importText(text);
      this.quickInput = "";
      this.busy = false;
      await this.refresh(false);
    },
    "quick-quality": async (el) => {
      await this.saveDefaults((el as HTMLSelectElement).value, this.snapshot.settings.record_format);
    },
    "quick-format": async (el) => {
      await this.saveDefaults(this.snapshot.settings.quality, (el as HTMLSelectElement).value);
    },
    "open-add": () => {
      this.dialog = "add";
      this.render();
    },
    "add-submit": async () => {
      if (this.busy) return;
      const text = (document.getElementById("add-text") as HTMLTextAreaElement).value;
      if (!text.trim()) {
        this.toast("请先粘贴主播链接或输入抖音号", "error");
        return;
      }
      this.busy = true;
      try {
        await this.importText(text);
        this.dialog = null;
      } finally {
        this.busy = false;
        await this.refresh(false);
      }
    },
    // task bar
    "group-filter": (el) => {
      this.groupFilter = (el as HTMLSelectElement).value;
      this.render();
    },
    "clear-search": () => {
      this.search = "";
      this.groupFilter = "";
      this.render();
      document.getElementById("room-search")?.focus();
    },
    "filter-all": () => {
      this.roomFilter = "all";
      this.render();
    },
    "filter-live": () => {
      this.roomFilter = "live";
      this.render();
    },
    "copy-links": async () => {
      const lines = [...new Set(this.snapshot.rooms.map((r) => r.source.trim()).filter((s) => s))].map((s) => {
        try {
          const u = new URL(s);
          const id = u.searchParams.get("id");
          if (u.protocol === "douyin:" && u.host === "account" && id) return `抖音号：${id}`;
        } catch {
          /* not an address */
        }
        return s;
      });
      if (lines.length === 0) {
        this.toast("暂无可复制的直播间链接", "error");
        return;
      }
      await navigator.clipboard.writeText(lines.join("\r\n"));
      this.toast(`已复制 ${lines.length} 个直播间链接，每行一个`, "success");
    },
    "stop-all": async () => {
      const n = await invoke<number>("stop_all_recordings");
      this.toast(n > 0 ? `已向 ${n} 个任务发送停止指令；自动任务本场不再重录，下次开播按模式继续` : "当前没有正在录制的任务", "success");
      await this.refresh(false);
    },
    "detect-all": async () => {
      if (this.detectingAll) return;
      const rooms = this.snapshot.rooms.filter((r) => !this.snapshot.active.some((a) => a.room_id === r.id));
      if (rooms.length === 0) {
        this.toast("没有需要检测的主播");
        return;
      }
      this.detectingAll = true;
      this.toast(`正在检测 ${rooms.length} 个主播…`);
      this.render();
      let next = 0;
      let failures = 0;
      const worker = async () => {
        while (next < rooms.length) {
          const room = rooms[next++];
          try {
            await invoke("resolve_room", { roomId: room.id });
          } catch {
            failures += 1;
          }
        }
      };
      await Promise.all(Array.from({ length: Math.min(rooms.length, 3) }, worker));
      if (failures > 0) this.toast(`已检测 ${rooms.length} 个主播，${failures} 个未成功，请查看卡片提示`);
      else this.toast(`已检测 ${rooms.length} 个主播`, "success");
      this.detectingAll = false;
      await this.refresh(false);
    },
    "open-bulk-delete": () => {
      this.bulkDeleteSelection.clear();
      this.dialog = "bulk-delete";
      this.render();
    },
    "bulk-tick": (el) => {
      const id = el.dataset.room!;
      if ((el as HTMLInputElement).checked) this.bulkDeleteSelection.add(id);
      else this.bulkDeleteSelection.delete(id);
      this.render();
    },
    "bulk-toggle-all": () => {
      const deletable = this.snapshot.rooms.filter((r) => !this.snapshot.active.some((a) => a.room_id === r.id));
      const all = deletable.length > 0 && deletable.every((r) => this.bulkDeleteSelection.has(r.id));
      this.bulkDeleteSelection = all ? new Set() : new Set(deletable.map((r) => r.id));
      this.render();
    },
    "bulk-delete": async () => {
      const ids = [...this.bulkDeleteSelection].filter((id) => !this.snapshot.active.some((a) => a.room_id === id));
      if (ids.length === 0) {
        this.toast("请先选择要删除的直播间", "error");
        return;
      }
      if (!(await this.askConfirm(`确定删除选中的 ${ids.length} 个直播间？\n\n已录制的视频和历史记录不会被删除。`, "删除"))) return;
      const count = await invoke<number>("delete_rooms", { roomIds: ids });
      this.toast(`已删除 ${count} 个直播间，录像文件已保留`, "success");
      this.closeDialog();
      await this.refresh(false);
    },
    // cards
    "room-mode": async (el) => {
      const roomId = el.dataset.room!;
      const mode = (el as HTMLSelectElement).value;
      if (mode === "timed") {
        this.openRoomDialog(roomId, "timed");
        return;
      }
      await invoke("set_room_mode", { roomId, mode });
      await this.refresh(false);
      this.toast(mode === "all" ? "全天自动录制已开启；未开播或检测暂未确认时会继续值守" : "已切换为手动录制；当前录像如有进行会继续，请按需点击停止", "success");
    },
    "room-quality": async (el) => this.changeRoomOptions(el),
    "room-format": async (el) => this.changeRoomOptions(el),
    record: async (el) => {
      const roomId = el.dataset.room!;
      const active = this.snapshot.active.find((a) => a.room_id === roomId);
      const finishing = !!active && ["收尾中", "校验中"].includes(active.finishing_status);
      this.toast(finishing ? "已安排旧文件安全收尾后立即重新录制" : "正在解析直播源…");
      await invoke("start_recording", { roomId });
      await this.refresh(false);
    },
    stop: async (el) => {
      const roomId = el.dataset.room!;
      const room = this.snapshot.rooms.find((r) => r.id === roomId);
      await invoke("stop_recording", { roomId });
      this.toast(room?.auto_record ? "正在安全收尾；本场不再自动录制，下次开播按录制模式继续" : "正在安全收尾；手动模式不会自动重新录制");
      await this.refresh(false);
    },
    "listen-start": async (el) => {
      await invoke("start_audio_listener", { roomId: el.dataset.room! });
      this.toast("已打开当前直播声音；其他直播间已自动静音", "success");
      await this.refresh(false);
    },
    "listen-stop": async (el) => {
      await invoke("stop_audio_listener", { roomId: el.dataset.room! });
      this.toast("已关闭直播声音");
      await this.refresh(false);
    },
    "product-start": async (el) => {
      const text = await invoke<string>("start_product_tracking", { roomId: el.dataset.room! });
      this.toast(String(text ?? ""), "success");
      await this.refresh(false);
    },
    "product-stop": async (el) => {
      await invoke("stop_product_tracking", { roomId: el.dataset.room! });
      this.toast(el.dataset.queued ? "已取消商品记录排队，视频仍在继续录制" : "已停止商品记录，视频仍在继续录制");
      await this.refresh(false);
    },
    "open-folder": async (el) => {
      await invoke("open_room_record_dir", { roomId: el.dataset.room! });
    },
    "open-room": (el) => this.openRoomDialog(el.dataset.room!, null),
    "delete-room": async (el) => {
      if (!(await this.askConfirm("删除这个主播？录制文件不会被删除。", "删除"))) return;
      await invoke("delete_room", { roomId: el.dataset.room! });
      this.closeDialog();
      await this.refresh(false);
    },
    // room dialog
    "edit-mode": (el) => {
      const mode = (el as HTMLInputElement).value;
      const timed = mode === "timed";
      const box = document.getElementById("schedule-fields")!;
      box.hidden = !timed;
      box.querySelectorAll<HTMLInputElement>("input").forEach((i) => (i.disabled = !timed));
      const summary: Record<string, string> = {
        timed: "仅在下方所选日期和时段内检测开播并录像",
        all: "每天自动检测开播并录像，无需设置日期和时间",
        manual: "仅在点击“开始录制”时录像，不自动检测开播",
      };
      document.getElementById("mode-summary")!.textContent = summary[mode];
    },
    "edit-template": (el) => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      const t = this.snapshot.templates.find((x) => x.id === (el as HTMLSelectElement).value);
      if (!t) return;
      (form.elements.namedItem("quality") as HTMLSelectElement).value = t.quality;
      (form.elements.namedItem("record_format") as HTMLSelectElement).value = t.record_format;
      (form.elements.namedItem("quality") as HTMLSelectElement).disabled = t.record_format === "mp3";
      (form.elements.namedItem("segment_mode") as HTMLSelectElement).value = t.segment_enabled ? "on" : "off";
      const minutes = form.elements.namedItem("segment_minutes") as HTMLInputElement;
      minutes.value = String(Math.round(t.segment_seconds / 60));
      minutes.disabled = !t.segment_enabled;
    },
    "edit-custom": () => this.templateToCustom(),
    "edit-format": (el) => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      (form.elements.namedItem("quality") as HTMLSelectElement).disabled = (el as HTMLSelectElement).value === "mp3";
      this.templateToCustom();
    },
    "edit-segment": (el) => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      const mode = (el as HTMLSelectElement).value;
      const minutes = form.elements.namedItem("segment_minutes") as HTMLInputElement;
      minutes.disabled = mode !== "on";
      if (mode === "inherit") minutes.value = String(Math.round(this.snapshot.settings.segment_seconds / 60));
      this.templateToCustom();
    },
    "edit-limit": (el) => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      const custom = (el as HTMLSelectElement).value === "custom";
      (form.elements.namedItem("max_hours") as HTMLInputElement).disabled = !custom;
      (form.elements.namedItem("max_minutes") as HTMLInputElement).disabled = !custom;
    },
    "edit-choose-dir": async () => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      const input = form.elements.namedItem("record_dir") as HTMLInputElement;
      const dir = await invoke<string | null>("choose_record_dir", { currentDir: input.value });
      if (dir) input.value = dir;
    },
    "detect-now": async () => {
      if (this.manualDetectionRoomId) return;
      const roomId = this.editRoomId!;
      this.manualDetectionRoomId = roomId;
      const button = document.querySelector<HTMLButtonElement>('[data-action="detect-now"]');
      if (button) {
        button.disabled = true;
        button.textContent = "检测中…";
      }
      try {
        await invoke("resolve_room", { roomId });
        await this.refresh(true);
      } finally {
        this.manualDetectionRoomId = null;
        if (button) {
          button.disabled = false;
          button.textContent = "立即检测";
        }
      }
    },
    "save-room": async () => {
      await this.saveRoomDialog();
      const recording = this.snapshot.active.some((a) => a.room_id === this.editRoomId);
      this.closeDialog();
      this.toast(recording ? "主播策略已保存；最长录制时长立即生效，分段规则下次录制生效" : "主播独立录制策略已保存", "success");
      await this.refresh(false);
    },
    // Estimated from the form as it stands: 取消 afterwards still keeps nothing.
    "predict-space": async () => {
      const form = document.getElementById("room-form") as HTMLFormElement;
      const built = buildPolicyCalls(this.policyValues(form));
      if (!built.ok) throw new Error(built.error);
      const { options, policy } = built.calls;
      const answer = await invoke<{ sufficient: boolean; message: string }>("predict_room_space", {
        roomId: form.dataset.room!,
        quality: options.quality,
        recordFormat: options.recordFormat,
        recordDir: policy.recordDir,
        segmentMode: policy.segmentMode,
        segmentSeconds: policy.segmentSeconds,
        maxDurationMode: policy.maxDurationMode,
        maxRecordingSeconds: policy.maxRecordingSeconds,
        templateId: policy.templateId,
      });
      this.toast(answer.sufficient ? `空间充足：${answer.message}` : `空间可能不足：${answer.message}`, answer.sufficient ? "success" : "error");
    },
    // settings
    "settings-format": (el) => {
      const form = document.getElementById("settings-form") as HTMLFormElement;
      (form.elements.namedItem("quality") as HTMLSelectElement).disabled = (el as HTMLSelectElement).value === "mp3";
    },
    "save-settings": async (el) => {
      const form = el as HTMLFormElement;
      if (this.savingSettings) return;
      if (!form.reportValidity()) return;
      if (!this.fallbackReady(form)) return;
      this.savingSettings = true;
      try {
        const saved = await invoke<Settings>("save_settings", { settings: this.settingsRecord() });
        this.snapshot.settings = saved;
        this.toast(this.snapshot.active.length > 0 ? "设置已保存；最长录制时长已立即同步，分段规则下次录制生效" : "设置已保存", "success");
      } finally {
        this.savingSettings = false;
      }
      await this.refresh(false);
    },
    "choose-record-dir": async () => {
      const form = document.getElementById("settings-form") as HTMLFormElement;
      const input = form.elements.namedItem("record_dir") as HTMLInputElement;
      const dir = await invoke<string | null>("choose_record_dir", { currentDir: input.value || this.snapshot.settings.record_dir });
      if (!dir) return;
      const saved = await invoke<Settings>("set_record_dir", { recordDir: dir });
      this.snapshot.settings = saved;
      input.value = saved.record_dir;
      this.toast(`录制目录已保存到 ${shortFolder(saved.record_dir)}`, "success");
    },
    "choose-fallback-dir": async () => {
      const form = document.getElementById("settings-form") as HTMLFormElement;
      const input = form.elements.namedItem("fallback_record_dir") as HTMLInputElement;
      const dir = await invoke<string | null>("choose_record_dir", { currentDir: input.value });
      if (dir) input.value = dir;
    },
    "test-notification": async () => {
      const form = document.getElementById("settings-form") as HTMLFormElement;
      if (!form.reportValidity()) return;
      if (!this.fallbackReady(form)) return;
      const saved = await invoke<Settings>("save_settings", { settings: this.settingsRecord() });
      this.snapshot.settings = saved;
      this.toast("正在发送测试通知…");
      await invoke("test_notification");
      this.toast("测试通知发送成功", "success");
    },
    "import-backup": async () => {
      if (!confirm("导入会恢复备份中的设置，并合并主播列表。导入前会自动备份当前数据，是否继续？")) return;
      const result = await invoke<BackupImportResult | null>("import_backup");
      if (!result) return;
      this.toast(importBackupToast(result), "success");
      await this.refresh(false);
    },
    "export-backup": async () => {
      const written = await invoke<string | null>("export_backup");
      if (written) this.toast("设置与主播列表已导出", "success");
    },
    // files view and transcode centre
    "transcode-mode": (el) => {
      this.transcodeMode = (el as HTMLSelectElement).value === "h264" ? "h264" : "remux";
    },
    "transcode-delete": (el) => {
      this.deleteSourceAfterTranscode = (el as HTMLInputElement).checked;
    },
    "choose-transcode-files": async () => {
      const paths = await invoke<string[]>("choose_transcode_files");
      await this.enqueueTranscodes(Array.isArray(paths) ? paths : []);
    },
    "scan-transcode-dir": async () => {
      const paths = await invoke<string[]>("scan_transcode_directory");
      if (!Array.isArray(paths) || paths.length === 0) {
        this.toast("所选文件夹中没有 TS、FLV 或 MKV 文件", "error");
        return;
      }
      await this.enqueueTranscodes(paths);
    },
    "cancel-transcode": async (el) => {
      await invoke("cancel_transcode", { jobId: el.dataset.job! });
      this.toast("已取消转码，源文件保留", "success");
      await this.refresh(false);
    },
    "open-transcode": async (el) => {
      await invoke("open_transcode", { jobId: el.dataset.job! });
    },
    "open-record-dir": async () => {
      await invoke("open_record_dir");
    },
    "open-recording-file": async (el) => {
      await invoke("open_file", { path: el.dataset.path! });
    },
    "reveal-recording": async (el) => {
      await invoke("reveal_path", { path: el.dataset.path! });
    },
    "recording-review": async (el) => {
      await this.switchView("review", el.dataset.recording!);
    },
    "transcode-remux": async (el) => {
      await invoke("transcode_recording", { recordingId: el.dataset.recording!, mode: "remux" });
      this.toast("已加入无损转码队列…", "success");
      this.view = "recordings";
      await this.refresh(false);
    },
    "transcode-h264": async (el) => {
      await invoke("transcode_recording", { recordingId: el.dataset.recording!, mode: "h264" });
      this.toast("已加入 H264 转码队列…", "success");
      this.view = "recordings";
      await this.refresh(false);
    },
    "delete-recording": async (el) => {
      if (!(await this.askConfirm("删除这条记录和对应文件？此操作不可撤销。", "删除"))) return;
      await invoke("delete_recording", { recordingId: el.dataset.recording! });
      await this.refresh(false);
    },
    // event log
    "clear-logs": async () => {
      if (!(await this.askConfirm("清空全部事件日志？录制文件不会受到影响。", "清空"))) return;
      await invoke("clear_event_logs");
      await this.refresh(false);
    },
    "export-diagnostics": async () => {
      const written = await invoke<string | null>("export_diagnostics");
      if (written) this.toast("脱敏诊断信息已导出，可发给客服排查", "success");
    },
    // capture view
    "open-capture": () => {
      this.dialog = "wechat";
      this.render();
    },
    "capture-wechat": async () => {
      if (this.busy) return;
      this.busy = true;
      this.render();
      let result: { live: boolean; room_name: string; message: string };
      try {
        result = await invoke("capture_wechat");
      } catch (err) {
        // A failed capture leaves the dialog open for another try.
        this.busy = false;
        this.render();
        throw err;
      }
      this.busy = false;
      this.dialog = null;
      if (result.live) this.toast(`已捕获：${result.room_name || "视频号直播"}`, "success");
      else this.toast(result.message, "error");
      await this.refresh(false);
    },
    "self-check": async () => {
      this.selfCheck = await invoke<SelfCheckItem[]>("self_check");
      this.render();
    },
    "start-all-captured": async () => {
      if (this.busy) return;
      const rooms = capturedRooms(this).filter((r) => !this.snapshot.active.some((a) => a.room_id === r.id));
      if (rooms.length === 0) {
        this.toast("没有等待录制的视频号任务", "error");
        return;
      }
      this.busy = true;
      this.render();
      const results = await Promise.allSettled(rooms.map((r) => invoke("start_recording", { roomId: r.id })));
      this.busy = false;
      const ok = results.filter((r) => r.status === "fulfilled").length;
      this.toast(`已启动 ${ok}/${rooms.length} 个视频号录制任务`, ok > 0 ? "success" : "error");
      await this.refresh(false);
    },
    // WeChat Channels watch panel
    "watch-interval": (el) => {
      this.watch.interval = Number((el as HTMLSelectElement).value) || 180;
    },
    "watch-consent": (el) => {
      this.watch.consent = (el as HTMLInputElement).checked;
    },
    "watch-bind": async () => {
      await this.bindWatch(this.watch.name.trim(), this.watch.consent, null, this.watch.interval);
    },
    "watch-rebind": async (el) => {
      const item = this.watch.items.find((i) => i.room_id === el.dataset.room);
      if (!item || this.watch.busy) return;
      if (!confirm(`重新绑定“${item.name}”？请先打开并核对该主播的独立主页。点击确定后，3秒内将鼠标移到主页内容上。重新绑定后需要再次启用值守。`)) return;
      await this.bindWatch(item.name, true, item.room_id, item.interval_seconds);
    },
    "watch-toggle": async (el) => {
      const item = this.watch.items.find((i) => i.room_id === el.dataset.room);
      if (!item) return;
      const enabled = el.dataset.enable === "1";
      if (
        enabled &&
        !confirm(`启用“${item.name}”的视频号辅助值守？软件将自动刷新已绑定主页、进入和返回直播页面。请保持微信登录、窗口可操作且电脑不休眠；先完成实际录像验证。`)
      )
        return;
      await invoke("enable_wechat_watch", { roomId: item.room_id, enabled, consent: enabled });
      this.toast(enabled ? "已启用辅助值守；确认开播并取得直播源后才会录制" : "已暂停后续值守；正在进行的录像不会因此停止", "success");
      await this.refresh(false);
    },
    // product records
    "douyin-open": async () => {
      const st = await invoke<{ status: string; message: string }>("open_douyin_login");
      this.toast(st.message);
      await this.refresh(false);
    },
    "douyin-reopen": async () => {
      const st = await invoke<{ status: string; message: string }>("reopen_douyin_login");
      this.toast(st.message);
      await this.refresh(false);
    },
    "douyin-check": async () => {
      const st = await invoke<{ status: string; message: string }>("check_douyin_login");
      this.toast(st.message, st.status === "logged_in" ? "success" : "default");
      await this.refresh(false);
    },
    "douyin-logout": async () => {
      if (!confirm("退出后会清除本软件专属的抖音登录数据，正常录像不会停止。是否继续？")) return;
      const st = await invoke<{ status: string; message: string }>("logout_douyin");
      this.toast(st.message, "success");
      await this.refresh(false);
    },
    "product-enabled": async (el) => this.saveProductSetting({ douyin_product_enabled: (el as HTMLInputElement).checked }),
    "product-excel": async (el) => this.saveProductSetting({ product_export_excel: (el as HTMLInputElement).checked }),
    "product-csv": async (el) => this.saveProductSetting({ product_export_csv: (el as HTMLInputElement).checked }),
    "product-limit": async (el) => this.saveProductSetting({ product_max_observers: Number((el as HTMLSelectElement).value) }),
    "product-events": async (el) => {
      const id = el.dataset.recording!;
      if (this.selectedProductRecordingId === id) {
        this.selectedProductRecordingId = null;
        this.productEvents = [];
        this.render();
        return;
      }
      this.productEvents = await invoke<ProductEventRow[]>("get_product_events", { recordingId: id });
      this.selectedProductRecordingId = id;
      this.render();
    },
    "product-reexport": async (el) => {
      const result = await invoke<{ event_count: number }>("reexport_product_events", { recordingId: el.dataset.recording! });
      this.toast(`已重新导出 ${result.event_count} 条商品讲解记录`, "success");
      await this.refresh(false);
    },
    "product-reveal": async (el) => {
      const id = el.dataset.recording!;
      const row = recentProductRow(this, id);
      const rec = this.snapshot.recordings.find((r) => r.id === id);
      const path = row?.export_excel_path || row?.export_csv_path || (rec ? shownFile(rec) : "");
      await invoke("reveal_path", { path });
    },
    // mini window
    "mini-stop-all": async () => {
      await invoke("stop_all_recordings");
      await this.refresh(false);
    },
    "mini-show-main": async () => {
      await invoke("show_main_window");
    },
    "mini-hide": async () => {
      await invoke("hide_mini_window");
    },
  };

  private async bindWatch(name: string, consent: boolean, roomId: string | null, intervalSeconds: number): Promise<void> {
    const w = this.watch;
    if (w.busy) return;
    if (!name || !consent) {
      this.toast("请填写主播昵称，并勾选主页自动操作说明", "error");
      return;
    }
    w.busy = true;
    w.error = "";
    w.expanded = true;
    this.render();
    this.toast("请在3秒内将鼠标移到微信中已核对的主播主页内容上，并保持不动");
    try {
      w.items = await invoke<WatchItem[]>("bind_wechat_watch", { consent, name, roomId, intervalSeconds });
      w.name = "";
      w.consent = false;
      this.toast("主页已绑定；点击“启用自动值守”才会开始检查", "success");
    } catch (err) {
      w.error = errorText(err);
      this.toast(w.error, "error");
    } finally {
      w.busy = false;
    }
    await this.refresh(false);
  }

  private async saveProductSetting(change: Partial<Settings>): Promise<void> {
    const saved = await invoke<Settings>("save_settings", { settings: { ...this.snapshot.settings, ...change } });
    this.snapshot.settings = saved;
    if ("product_max_observers" in change) this.toast(`商品记录同时运行上限已设为 ${saved.product_max_observers} 路，超出后自动排队`, "success");
    else this.toast(saved.douyin_product_enabled ? "抖音商品讲解记录已开启" : "抖音商品讲解记录已关闭，正常录像不受影响", "success");
    await this.refresh(false);
  }

  private templateToCustom(): void {
    const form = document.getElementById("room-form") as HTMLFormElement | null;
    const select = form?.elements.namedItem("template_id") as HTMLSelectElement | null;
    if (select) select.value = "";
  }

  private async changeRoomOptions(el: HTMLElement): Promise<void> {
    const roomId = el.dataset.room!;
    const card = el.closest(".room-card")!;
    const quality = card.querySelector<HTMLSelectElement>('[data-action="room-quality"]')!.value;
    const recordFormat = card.querySelector<HTMLSelectElement>('[data-action="room-format"]')!.value;
    await invoke("set_room_options", { roomId, quality, recordFormat });
    this.toast(`任务参数已改为 ${qualityFormatLabel(quality, recordFormat)}`, "success");
    await this.refresh(false);
  }

  get roomModeOf() {
    return roomMode;
  }
}
