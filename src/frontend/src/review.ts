// The transcript review panel: choice of a finished recording file, the job
// queue and its progress, the transcript next to a player, and exports. It
// redraws parts of itself and drops answers of an older generation.

import {
  clockText,
  fileName,
  fullDateTime,
  reviewFileChoices,
  reviewMediaUrl,
  reviewPercent,
  reviewProcessedLine,
  reviewProgressTitle,
  reviewRuntimeLine,
  reviewStatusWord,
  FILE_BATCH,
  type FileChoice,
  type ReviewJob,
  type ReviewRuntime,
} from "./assist";
import { invoke } from "./bridge";
import { escapeHtml as e, errorText, formatDateTime, platformName } from "./format";
import type { Recording, Snapshot } from "./types";

export interface PanelHost {
  snapshot: Snapshot;
  toast(text: string, kind?: "default" | "success" | "error"): void;
  render(): void;
  bindScope(scope: HTMLElement): void;
}

interface ReviewConfig {
  configured: boolean;
  provider: string;
  model: string;
  mode: string;
  threads: number;
  options?: { performance: string; prefer_gpu: boolean };
  gpu_installed?: boolean;
  test_model?: boolean;
  reason?: string;
  remedy?: string;
  // Whether this build offers a GPU component at all.
  gpu_offered?: boolean;
}

interface Page<T> {
  items: T[];
  total: number;
}

interface Segment {
  sequence: number;
  start_ms: number;
  end_ms: number;
  text: string;
}

interface ProductRow {
  event_utc: string;
  title: string;
  promotion_id: string;
  offset_ms: number | null;
}

const SOURCE_BATCH = 30;
const JOB_PAGE = 30;
const SEGMENT_PAGE = 100;
const QUEUE_LIMIT = 11;
const POLL_MS = 5000;
const BATCH_LIMIT = 10;

const busyStatus = (s: string) => s === "running" || s === "queued";
const last6 = (id: string) => id.slice(-6);

function randomSession(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c?.randomUUID) return c.randomUUID();
  const b = new Uint8Array(16);
  c?.getRandomValues?.(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export class ReviewPanel {
  active = false;
  generation = 0;
  sourceGeneration = 0;
  productGeneration = 0;
  tab: "transcript" | "products" = "transcript";
  config: ReviewConfig = { configured: false, provider: "本地离线识别", model: "Whisper Small · 多语言", mode: "CPU", threads: 2 };
  runtime: ReviewRuntime | null = null;
  jobs: ReviewJob[] = [];
  jobOffset = 0;
  jobTotal = 0;
  globalJobs: ReviewJob[] = [];
  progressJob: ReviewJob | null = null;
  selectedId: string | null = null;
  selectedJob: ReviewJob | null = null;
  sourceRoomId = "";
  sourceRecords: Recording[] = [];
  sourceOffset = 0;
  sourceTotal = 0;
  sourceLoading = false;
  fileRecordingScope: string | null = null;
  fileOffset = 0;
  fileKey = "";
  choices: FileChoice[] = [];
  batchChoices: FileChoice[] = [];
  segments: Segment[] = [];
  segmentOffset = 0;
  segmentTotal = 0;
  keyword = "";
  mediaId: string | null = null;
  mediaUrl = "";
  mediaSession: string | null = null;
  mediaError = false;
  playback = { time: 0, paused: true, muted: true };
  products: ProductRow[] = [];
  productOffset = 0;
  productTotal = 0;
  pending = false;
  exporting = false;
  gpuBusy = false;
  gpuExpanded = false;
  lastPoll = 0;
  private polling: Promise<void> | null = null;

  constructor(private host: PanelHost) {}

  // --- entering and leaving ---

  async enter(recordingId?: string): Promise<void> {
    if (recordingId && this.selectedJob && this.selectedJob.recording_id !== recordingId) this.clearSelection();
    this.active = true;
    const gen = ++this.generation;
    const sourceGen = ++this.sourceGeneration;
    this.sourceLoading = true;
    try {
      if (recordingId) {
        this.fileRecordingScope = recordingId;
        this.fileOffset = 0;
        this.sourceOffset = 0;
        const rec = await invoke<Recording>("get_review_recording", { recordingId });
        if (gen !== this.generation || sourceGen !== this.sourceGeneration) return;
        this.sourceRecords = [rec];
        this.sourceTotal = 1;
        this.sourceRoomId = rec.room_id;
      } else {
        await this.readSources(sourceGen);
        if (gen !== this.generation || sourceGen !== this.sourceGeneration) return;
      }
    } finally {
      if (sourceGen === this.sourceGeneration) this.sourceLoading = false;
    }
    this.updateChoices();
    const [config, jobs, runtime] = await Promise.all([
      invoke<ReviewConfig>("review_config"),
      this.readJobs(),
      invoke<ReviewRuntime | null>("review_runtime"),
    ]);
    if (gen !== this.generation || !this.active) return;
    this.config = config;
    this.takeJobs(jobs);
    this.runtime = runtime;
    this.lastPoll = Date.now();
    const still = this.selectedId ? this.allJobs().find((j) => j.id === this.selectedId) : undefined;
    if (still) {
      await this.select(still.id);
      return;
    }
    if (this.selectedJob && this.selectedJob.recording_id !== this.fileRecordingScope) this.clearSelection();
    this.redraw();
  }

  leave(): void {
    this.active = false;
    this.generation += 1;
    this.sourceGeneration += 1;
    this.productGeneration += 1;
    this.mediaId = null;
    this.mediaUrl = "";
    this.pausePlayer();
    const session = this.mediaSession;
    this.mediaSession = null;
    invoke("clear_review_media", { session }).catch(() => undefined);
  }

  private clearSelection(): void {
    this.selectedId = null;
    this.selectedJob = null;
    this.segments = [];
    this.segmentTotal = 0;
    this.mediaId = null;
    this.mediaUrl = "";
  }

  private pausePlayer(): void {
    document.querySelector<HTMLMediaElement>("#review-player")?.pause();
  }

  // --- reading ---

  private async readSources(sourceGen: number): Promise<void> {
    const page = await invoke<Page<Recording>>("list_review_recordings", { roomId: this.sourceRoomId, offset: this.sourceOffset });
    if (sourceGen !== this.sourceGeneration) return;
    this.sourceRecords = page.items;
    this.sourceTotal = page.total;
    if (!this.fileRecordingScope || !page.items.some((r) => r.id === this.fileRecordingScope)) {
      this.fileRecordingScope = page.items[0]?.id ?? null;
      this.fileOffset = 0;
    }
  }

  private updateChoices(): void {
    const scoped = this.sourceRecords.filter((r) => r.id === this.fileRecordingScope);
    this.choices = reviewFileChoices(scoped, this.fileOffset);
    if (!this.choices.some((c) => c.key === this.fileKey)) this.fileKey = this.choices[0]?.key ?? "";
  }

  private async readJobs(): Promise<{ page: Page<ReviewJob>; global: ReviewJob[] }> {
    if (this.sourceRecords.length === 0) {
      const global = await invoke<Page<ReviewJob>>("list_review_jobs", { offset: 0, recordingId: "" });
      return { page: { items: [], total: 0 }, global: global.items };
    }
    const scope = this.fileRecordingScope ?? "";
    if (this.jobOffset === 0 && scope === "") {
      const page = await invoke<Page<ReviewJob>>("list_review_jobs", { offset: 0, recordingId: "" });
      return { page, global: page.items };
    }
    // The full list decides the progress and its "done" notice, so it is read
    // first: a job that ends between the two reads is then never told done
    // while the page still lists it as running (and polled again for it).
    const global = await invoke<Page<ReviewJob>>("list_review_jobs", { offset: 0, recordingId: "" });
    const page = await invoke<Page<ReviewJob>>("list_review_jobs", { offset: this.jobOffset, recordingId: scope });
    return { page, global: global.items };
  }

  private takeJobs(jobs: { page: Page<ReviewJob>; global: ReviewJob[] }): void {
    this.jobs = jobs.page.items;
    this.jobTotal = jobs.page.total;
    this.globalJobs = jobs.global;
    const g = this.globalJobs;
    this.progressJob = g.find((j) => j.status === "running") ?? g.find((j) => j.status === "queued") ?? g[0] ?? null;
  }

  private allJobs(): ReviewJob[] {
    return [...this.jobs, ...this.globalJobs];
  }

  // --- polling ---

  wantsPoll(now: number): boolean {
    if (!this.active) return false;
    const running = this.jobs.some((j) => busyStatus(j.status)) || (!!this.progressJob && busyStatus(this.progressJob.status));
    return running && now - this.lastPoll >= POLL_MS;
  }

  poll(): Promise<void> {
    if (this.polling) return this.polling;
    if (!this.wantsPoll(Date.now())) return Promise.resolve();
    const p = this.runPoll().finally(() => {
      this.polling = null;
    });
    this.polling = p;
    return p;
  }

  private async runPoll(): Promise<void> {
    this.lastPoll = Date.now();
    const gen = this.generation;
    const before = this.progressJob;
    const [jobs, runtime] = await Promise.all([this.readJobs(), invoke<ReviewRuntime | null>("review_runtime")]);
    if (gen !== this.generation || !this.active) return;
    this.takeJobs(jobs);
    this.runtime = runtime;
    this.redrawPart("review-jobs", () => this.historyMarkup());
    this.redrawPart("review-progress", () => this.progressMarkup());
    this.redrawPart("review-queue", () => this.queueMarkup());
    const after = this.progressJob;
    if (before && after && before.id === after.id && before.status === "running" && after.status === "completed") {
      this.host.toast("逐字稿生成完成，可查看并导出简体文字", "success");
    }
    const sel = this.selectedJob;
    const now = sel ? this.allJobs().find((j) => j.id === sel.id) : undefined;
    if (sel && now && now.status !== sel.status) await this.select(now.id);
  }

  // --- selection ---

  async select(jobId: string): Promise<void> {
    const gen = ++this.generation;
    const job = this.allJobs().find((j) => j.id === jobId) ?? null;
    this.selectedId = jobId;
    this.selectedJob = job;
    this.mediaId = null;
    this.mediaUrl = "";
    this.mediaError = false;
    this.playback = { time: 0, paused: true, muted: true };
    this.keyword = "";
    this.segmentOffset = 0;
    const session = randomSession();
    const old = this.mediaSession;
    this.mediaSession = session;
    if (old) invoke("clear_review_media", { session: old }).catch(() => undefined);
    if (job?.status === "completed") {
      try {
        const answer = await invoke<unknown>("select_review_media", { jobId, session });
        if (gen !== this.generation) {
          invoke("clear_review_media", { session }).catch(() => undefined);
          return;
        }
        this.mediaId = jobId;
        this.mediaUrl = reviewMediaUrl(answer, jobId, session);
      } catch (err) {
        if (gen !== this.generation) {
          invoke("clear_review_media", { session }).catch(() => undefined);
          return;
        }
        this.host.toast(`录像预览暂不可用，仍可查看和导出逐字稿：${errorText(err)}`, "error");
      }
    }
    await this.loadSegments(gen);
  }

  private async loadSegments(gen: number): Promise<void> {
    if (!this.selectedId) return;
    try {
      const page = await invoke<Page<Segment>>("get_review_segments", { jobId: this.selectedId, offset: this.segmentOffset, keyword: this.keyword });
      if (gen !== this.generation) return;
      this.segments = page.items;
      this.segmentTotal = page.total;
    } catch (err) {
      if (gen !== this.generation) return;
      this.host.toast(errorText(err), "error");
    }
    this.redraw();
  }

  private async loadProducts(): Promise<void> {
    const choice = this.currentChoice();
    const recordingId = this.selectedJob?.recording_id ?? choice?.recordingId;
    const path = this.selectedJob?.file_path ?? choice?.path;
    if (!recordingId || !path) return;
    const gen = ++this.productGeneration;
    const page = await invoke<Page<ProductRow>>("get_review_product_events", { recordingId, path, offset: this.productOffset });
    if (gen !== this.productGeneration || !this.active) return;
    this.products = page.items;
    this.productTotal = page.total;
    this.redraw();
  }

  private currentChoice(): FileChoice | undefined {
    return this.choices.find((c) => c.key === this.fileKey);
  }

  private isDouyin(): boolean {
    return (this.selectedJob?.platform ?? this.currentChoice()?.platform) === "douyin";
  }

  // --- drawing ---

  redraw(): void {
    if (this.active) this.host.render();
  }

  private redrawPart(id: string, markup: () => string): void {
    const el = document.getElementById(id);
    if (!el) return;
    el.innerHTML = markup();
    this.host.bindScope(el);
  }

  rememberPlayer(): void {
    const player = document.querySelector<HTMLMediaElement>("#review-player");
    if (!player) return;
    this.playback = { time: player.currentTime || 0, paused: player.paused, muted: player.muted };
  }

  restorePlayer(): void {
    const player = document.querySelector<HTMLMediaElement>("#review-player");
    if (!player) return;
    const { time, paused, muted } = this.playback;
    player.muted = muted;
    const apply = () => {
      const cap = Number.isFinite(player.duration) ? player.duration : time;
      if (time > 0) player.currentTime = Math.min(time, cap);
      if (!paused) void player.play().catch(() => undefined);
    };
    if (player.readyState >= 1) apply();
    else player.addEventListener("loadedmetadata", apply, { once: true });
    player.addEventListener("error", () => {
      this.mediaError = true;
      const line = document.getElementById("review-media-error");
      if (line) line.hidden = false;
    });
    player.addEventListener("volumechange", () => {
      const room = this.host.snapshot.audio_room_id;
      if (!player.muted && player.volume > 0 && room) invoke("stop_audio_listener", { roomId: room }).catch(() => undefined);
    });
  }

  markup(): string {
    const douyin = this.isDouyin();
    if (!douyin && this.tab === "products") this.tab = "transcript";
    return `
<p class="note scope-note">复盘支持多平台已完成录像和 MP3 音频，主要识别中文；商品记录仅支持抖音。复盘不要求抖音登录，不会自动录制或切分文件。</p>
<div class="tabs review-tabs"><button class="tab${this.tab === "transcript" ? " active" : ""}" data-action="review-tab" data-tab="transcript">逐字稿</button>${
      douyin ? `<button class="tab${this.tab === "products" ? " active" : ""}" data-action="review-tab" data-tab="products">此录像商品记录 · 抖音</button>` : ""
    }</div>
<div class="review-grid">
  <div class="review-side">${this.formMarkup()}
    <div id="review-progress">${this.progressMarkup()}</div>
    <div id="review-queue">${this.queueMarkup()}</div>
  </div>
  <div class="review-main">${this.tab === "products" ? this.productsMarkup() : `${this.detailMarkup()}<div id="review-jobs">${this.historyMarkup()}</div>`}</div>
</div>`;
  }

  // The worker's state: ready, ready on the build's generated test model
  // (its text means nothing), or missing, with why and what to do.
  private badge(): string {
    if (!this.config.configured) return `<span class="pill error">识别组件缺失</span>`;
    if (this.config.test_model) return `<span class="pill waiting">测试模型：识别结果无意义</span>`;
    return `<span class="pill success">识别就绪</span>`;
  }

  private missingText(): string {
    const reason = this.config.reason ?? "";
    if (!reason) return "识别组件不完整，请重新安装完整版。";
    const remedy = this.config.remedy ?? "";
    return remedy ? `${reason}：${remedy}。` : `${reason}。`;
  }

  private gpuOfferMarkup(installed: boolean): string {
    return `<p>适用于兼容的 NVIDIA 显卡。</p><p>${installed ? "组件已安装。" : "组件约439 MB，下载后选择 ZIP 包安装。"}</p>
    <div class="row"><button class="btn small" data-action="review-gpu-download">下载组件</button><button class="btn small" data-action="review-gpu-install"${this.gpuBusy ? " disabled" : ""}>${this.gpuBusy ? "正在安装…" : installed ? "重新安装" : "安装组件"}</button></div>
    ${installed ? `<label class="chip"><input type="checkbox" data-action="review-prefer-gpu" ${this.config.options?.prefer_gpu !== false ? "checked" : ""} />优先使用显卡</label>` : ""}`;
  }

  private formMarkup(): string {
    const s = this.host.snapshot;
    const rooms = [`<option value="">全部主播</option>`]
      .concat(s.rooms.map((r) => `<option value="${e(r.id)}"${r.id === this.sourceRoomId ? " selected" : ""}>${e(`${platformName(r.platform)} · ${r.name} · ${last6(r.id)}`)}</option>`))
      .join("");
    const recs = this.sourceRecords.length
      ? this.sourceRecords
          .map(
            (r) =>
              `<option value="${e(r.id)}"${r.id === this.fileRecordingScope ? " selected" : ""}>${e(`${platformName(String(r.platform ?? ""))} · ${r.room_name} · ${fullDateTime(r.started_at)} · 场次 ${last6(r.id)}`)}</option>`,
          )
          .join("")
      : `<option value="">暂无已收尾录像</option>`;
    const files = this.choices.length
      ? this.choices.map((c) => `<option value="${e(c.key)}"${c.key === this.fileKey ? " selected" : ""}>${e(`第${String(c.sequence).padStart(3, "0")}段 · ${fileName(c.path)}`)}</option>`).join("")
      : `<option value="">暂无已完成录像</option>`;
    const fileBatches = this.fileOffset > 0 || this.choices.length >= FILE_BATCH;
    const running = this.globalJobs.some((j) => j.status === "running");
    const choice = this.currentChoice();
    const submitLabel = this.pending ? "正在提交…" : running ? "加入识别队列" : "生成逐字稿";
    const submitOff = !this.config.configured || !choice || this.pending || this.sourceLoading;
    const perf = this.config.options?.performance ?? "auto";
    const modes: [string, string][] = [["auto", "自动（推荐）"], ["recording", "录制优先"], ["balanced", "均衡"], ["fast", "高速"]];
    const installed = !!this.config.gpu_installed;
    const batchKeys = new Set(this.batchChoices.map((b) => b.key));
    return `<section class="panel review-form">
  <header class="panel-head"><div><h2>生成主播逐字稿</h2><p>选择已完成录像，生成简体文字。</p></div>${this.badge()}</header>
  <label class="field"><span class="field-label">1. 主播</span><select data-action="review-room">${rooms}</select></label>
  <label class="field"><span class="field-label">2. 直播场次</span><select data-action="review-recording">${recs}</select></label>
  <div class="row small-row"><button class="btn small" data-action="review-source-prev"${this.sourceOffset > 0 ? "" : " disabled"}>上一批场次</button><small>每批最多30场 · 共${this.sourceTotal}场</small><button class="btn small" data-action="review-source-next"${this.sourceOffset + SOURCE_BATCH < this.sourceTotal ? "" : " disabled"}>下一批场次</button><button class="btn small" data-action="review-source-refresh">刷新录像</button></div>
  <label class="field"><span class="field-label">3. 录像分段</span><select data-action="review-file">${files}</select></label>
  ${fileBatches ? `<div class="row small-row"><button class="btn small" data-action="review-file-prev"${this.fileOffset > 0 ? "" : " disabled"}>上一批文件</button><small>每批最多 200 个文件</small><button class="btn small" data-action="review-file-next"${this.choices.length >= FILE_BATCH ? "" : " disabled"}>下一批文件</button></div>` : ""}
  <label class="field"><span class="field-label">生成模式</span><select data-action="review-mode">${modes.map(([v, l]) => `<option value="${v}"${v === perf ? " selected" : ""}>${l}</option>`).join("")}</select><small>用于新提交的任务</small></label>
  <details class="gpu" data-expand="gpu"${this.gpuExpanded ? " open" : ""}><summary>显卡加速（可选）</summary>
    ${this.config.gpu_offered ? this.gpuOfferMarkup(installed) : `<p class="gpu-none">此版本未提供显卡组件，逐字稿使用处理器识别</p>`}
  </details>
  <p class="note">单文件最长24小时；分段分别生成，时间从各文件00:00:00开始。一次处理一个文件，生成文字请核对。</p>
  ${choice ? `<p class="note">当前选择：${e(`${platformName(choice.platform)} · ${choice.roomName} · ${formatDateTime(choice.startedAt)} · 第${choice.sequence}段。`)}</p>` : ""}
  ${this.config.configured ? "" : `<p class="error-text">${e(this.missingText())}</p>`}
  <div class="row"><button class="btn primary" data-action="review-submit"${submitOff ? " disabled" : ""}>${submitLabel}</button><button class="btn" data-action="review-open-file"${choice ? "" : " disabled"}>打开所选录像</button></div>
  ${
    this.choices.length > 1
      ? `<details class="batch"><summary>批量生成本场分段（每次最多10个文件）</summary>${this.choices
          .map((c) => `<label class="chip"><input type="checkbox" data-action="review-batch-tick" data-key="${e(c.key)}" ${batchKeys.has(c.key) ? "checked" : ""} />第${String(c.sequence).padStart(3, "0")}段</label>`)
          .join("")}<div><button class="btn small" data-action="review-batch-submit">将勾选分段加入队列</button></div></details>`
      : ""
  }
</section>`;
  }

  progressMarkup(): string {
    if (this.pending) {
      return `<section class="panel review-progress"><h3>正在检查录像并提交识别任务…</h3><p>正在检查录像、安排识别，请稍候。</p></section>`;
    }
    const job = this.progressJob;
    if (!job) return "";
    const percent = reviewPercent(job);
    const runtimeLine = reviewRuntimeLine(job, this.runtime);
    return `<section class="panel review-progress" data-job="${e(job.id)}">
  <h3>${e(reviewProgressTitle(job))}${percent === null ? "" : ` <span class="percent">${percent}%</span>`}</h3>
  <p>${e(`${job.room_name} · ${formatDateTime(job.started_at)}`)}</p><p>${e(fileName(job.file_path))}</p>
  <p>${e(reviewProcessedLine(job))}</p>
  ${runtimeLine ? `<p class="runtime-line">${e(runtimeLine)}</p>` : ""}
  ${job.status === "running" ? `<p class="note">进度按每段音频识别完成后更新；首段可能较慢，请勿重复提交。</p>` : ""}
</section>`;
  }

  queueMarkup(): string {
    const queue = this.globalJobs.filter((j) => busyStatus(j.status));
    return `<section class="panel review-queue"><h3>识别队列：${queue.length} / ${QUEUE_LIMIT} 项</h3><p class="note">一次只识别一个文件，不自动转写新录像；等待任务可取消。</p>
${queue
  .map(
    (j) =>
      `<div class="queue-row"><span>${e(j.room_name)}</span><small>${e(fileName(j.file_path))}</small><span class="pill">${e(reviewStatusWord(j.status))}</span><button class="btn small" data-action="review-cancel" data-job="${e(j.id)}">${j.status === "running" ? "取消识别" : "取消排队"}</button></div>`,
  )
  .join("")}</section>`;
  }

  historyMarkup(): string {
    const pages = Math.max(1, Math.ceil(this.jobTotal / JOB_PAGE));
    const page = Math.floor(this.jobOffset / JOB_PAGE) + 1;
    const rows = this.jobs.length
      ? this.jobs
          .map((j) => {
            const percent = reviewPercent(j);
            return `<div class="job-row${j.id === this.selectedId ? " selected" : ""}" data-action="review-select" data-job="${e(j.id)}">
  <strong>${e(`${j.room_name} · ${formatDateTime(j.started_at)}`)}</strong><small>${e(fileName(j.file_path))}</small>
  <span class="pill">${e(reviewStatusWord(j.status))}</span><small>${e(reviewProcessedLine(j))}${percent === null ? "" : ` · ${percent}%`}</small>
  ${j.status === "running" ? `<div class="bar"><span style="width:${percent ?? 0}%"></span></div>` : ""}
  ${j.error ? `<small class="error-text">${e(j.error)}</small>` : ""}
  ${busyStatus(j.status) ? `<button class="btn small" data-action="review-cancel" data-job="${e(j.id)}">取消</button>` : ""}
</div>`;
          })
          .join("")
      : this.emptyHistoryMarkup();
    return `<section class="panel review-history"><header class="panel-head"><h2>逐字稿记录</h2><button class="btn small" data-action="review-refresh-jobs">刷新</button></header>${rows}
<div class="row small-row"><button class="btn small" data-action="review-jobs-prev"${page > 1 ? "" : " disabled"}>上一页</button><span>${page} / ${pages}</span><button class="btn small" data-action="review-jobs-next"${page < pages ? "" : " disabled"}>下一页</button></div></section>`;
  }

  // The list holds the chosen recording's transcripts only: its empty state
  // says so when other sessions have some (the progress beside it may show one).
  private emptyHistoryMarkup(): string {
    const scoped = !!this.fileRecordingScope;
    const elsewhere = this.globalJobs.some((j) => j.recording_id !== this.fileRecordingScope);
    if (scoped && elsewhere) return `<div class="empty"><h3>这场录像暂无逐字稿</h3><p>其他场次已有逐字稿，在上方选择该场次查看</p></div>`;
    return `<div class="empty"><h3>${scoped ? "这场录像暂无逐字稿" : "暂无逐字稿"}</h3><p>选择已完成的录像，主动生成</p></div>`;
  }

  private detailMarkup(): string {
    const job = this.selectedJob;
    if (!job) return `<section class="panel review-detail"><div class="empty"><h3>选择一份逐字稿</h3><p>点击时间点可跳转录像；支持下载文稿及字幕文件。</p></div></section>`;
    const completed = job.status === "completed";
    const tag = /\.mp3$/i.test(job.file_path) ? "audio" : "video";
    const player = this.mediaId
      ? `<${tag} id="review-player" controls muted preload="metadata" src="${e(this.mediaUrl)}"></${tag}>`
      : "";
    const segs = this.segments.length
      ? this.segments
          .map(
            (s) =>
              `<div class="segment"><button class="btn small time" data-action="review-seek" data-start="${s.start_ms}"${this.mediaId ? "" : " disabled"}>${clockText(s.start_ms)}</button><span class="segment-text">${e(s.text)}</span></div>`,
          )
          .join("")
      : `<p class="empty-line">${job.status === "running" ? "正在读取音频并识别，请稍候…" : this.keyword && job.segment_count > 0 ? "暂无匹配内容" : "未检测到可展示的语音内容"}</p>`;
    const segPages = this.segmentTotal > SEGMENT_PAGE;
    return `<section class="panel review-detail" data-job="${e(job.id)}">
  <header class="panel-head"><div><h2>${e(`${job.room_name} · ${formatDateTime(job.started_at)}`)}</h2><p>${e(fileName(job.file_path))}</p><small>${e(reviewStatusWord(job.status))} · 文件内时间</small></div>
  <div class="row"><button class="btn small" data-action="review-export" data-format="txt"${completed && !this.exporting ? "" : " disabled"}>导出 TXT</button><button class="btn small" data-action="review-export" data-format="srt"${completed && !this.exporting ? "" : " disabled"}>导出 SRT</button></div></header>
  ${player}
  <p class="note" id="review-media-error"${this.mediaError ? "" : " hidden"}>此格式或编码暂不支持内嵌播放，可到文件页打开；逐字稿仍可查看和导出。</p>
  ${job.error ? `<p class="error-text">${e(job.error)}</p>` : ""}
  <form class="row" data-submit="review-search"><input name="keyword" maxlength="80" value="${e(this.keyword)}" placeholder="关键词" /><button type="submit" class="btn small">搜索逐字稿</button></form>
  <div class="segments">${segs}</div>
  <div class="row small-row"><span>共 ${this.segmentTotal} 段</span>${
    segPages
      ? `<button class="btn small" data-action="review-seg-prev"${this.segmentOffset > 0 ? "" : " disabled"}>上一页</button><button class="btn small" data-action="review-seg-next"${this.segmentOffset + SEGMENT_PAGE < this.segmentTotal ? "" : " disabled"}>下一页</button>`
      : ""
  }</div>
</section>`;
  }

  private productsMarkup(): string {
    const rows = this.products.length
      ? this.products
          .map(
            (p) =>
              `<div class="product-row"><span>${e(formatDateTime(p.event_utc))}</span><strong>${e(p.title || p.promotion_id)}</strong><small>文件内位置：${e(p.offset_ms == null ? "尚未定位" : clockText(p.offset_ms))}</small></div>`,
          )
          .join("")
      : `<p class="empty-line">本分段暂无已定位商品记录；未开启商品记录的旧录像不能补回网页商品消息。</p>`;
    return `<section class="panel review-products"><h2>此录像分段的抖音商品记录</h2><p class="note">仅展示已定位到此文件的事件，不会启动商品观察或切分视频。</p>${rows}
<div class="row small-row"><span>共 ${this.productTotal} 条</span><button class="btn small" data-action="review-products-prev"${this.productOffset > 0 ? "" : " disabled"}>上一页</button><button class="btn small" data-action="review-products-next"${this.productOffset + SEGMENT_PAGE < this.productTotal ? "" : " disabled"}>下一页</button></div></section>`;
  }

  // --- actions ---

  async act(name: string, el: HTMLElement, ev: Event): Promise<void> {
    if (!this.active) return;
    switch (name) {
      case "review-tab":
        this.tab = el.dataset.tab === "products" ? "products" : "transcript";
        if (this.tab === "products") {
          this.productOffset = 0;
          await this.loadProducts();
        }
        this.redraw();
        return;
      case "review-room":
        return this.changeRoom((el as HTMLSelectElement).value);
      case "review-recording":
        this.fileRecordingScope = (el as HTMLSelectElement).value || null;
        this.fileOffset = 0;
        this.batchChoices = [];
        this.jobOffset = 0;
        this.updateChoices();
        return this.rereadJobs();
      case "review-file":
        this.fileKey = (el as HTMLSelectElement).value;
        this.redraw();
        return;
      case "review-source-prev":
      case "review-source-next":
      case "review-source-refresh": {
        const old = this.sourceOffset;
        if (name === "review-source-prev") this.sourceOffset = Math.max(0, this.sourceOffset - SOURCE_BATCH);
        if (name === "review-source-next") this.sourceOffset += SOURCE_BATCH;
        try {
          await this.reloadSources();
        } catch (err) {
          this.sourceOffset = old;
          throw err;
        }
        return;
      }
      case "review-file-prev":
      case "review-file-next":
        this.fileOffset = name === "review-file-prev" ? Math.max(0, this.fileOffset - FILE_BATCH) : this.fileOffset + FILE_BATCH;
        this.updateChoices();
        this.redraw();
        return;
      case "review-mode": {
        const options = { performance: (el as HTMLSelectElement).value, prefer_gpu: this.config.options?.prefer_gpu ?? true };
        this.config = await invoke<ReviewConfig>("save_review_options", { options });
        this.host.toast("生成模式已保存，用于新提交的任务", "success");
        this.redraw();
        return;
      }
      case "review-prefer-gpu": {
        const options = { performance: this.config.options?.performance ?? "auto", prefer_gpu: (el as HTMLInputElement).checked };
        this.config = await invoke<ReviewConfig>("save_review_options", { options });
        this.redraw();
        return;
      }
      case "review-gpu-download":
        await invoke("download_review_gpu");
        return;
      case "review-gpu-install":
        if (this.gpuBusy) return;
        this.gpuBusy = true;
        this.gpuExpanded = true;
        this.redraw();
        try {
          if (await invoke<boolean>("install_review_gpu")) {
            this.config = await invoke<ReviewConfig>("review_config");
            this.host.toast("显卡组件已安装", "success");
          }
        } finally {
          this.gpuBusy = false;
          this.redraw();
        }
        return;
      case "review-submit":
        return this.submit();
      case "review-open-file": {
        const choice = this.currentChoice();
        if (choice) await invoke("open_file", { path: choice.path });
        return;
      }
      case "review-batch-tick": {
        const box = el as HTMLInputElement;
        const choice = this.choices.find((c) => c.key === box.dataset.key);
        if (!choice) return;
        if (box.checked) {
          if (this.batchChoices.length >= BATCH_LIMIT) {
            box.checked = false;
            this.host.toast("每次最多选择10个文件", "error");
            return;
          }
          this.batchChoices.push(choice);
        } else {
          this.batchChoices = this.batchChoices.filter((c) => c.key !== choice.key);
        }
        return;
      }
      case "review-batch-submit":
        return this.submitBatch();
      case "review-cancel":
        await invoke("cancel_review", { jobId: el.dataset.job! });
        this.host.toast("已请求取消，正在释放本地识别资源", "success");
        return this.rereadJobs();
      case "review-refresh-jobs":
        return this.rereadJobs();
      case "review-jobs-prev":
      case "review-jobs-next":
        this.jobOffset = name === "review-jobs-prev" ? Math.max(0, this.jobOffset - JOB_PAGE) : this.jobOffset + JOB_PAGE;
        return this.rereadJobs();
      case "review-select":
        if ((ev.target as HTMLElement).closest("button")) return;
        return this.select(el.dataset.job!);
      case "review-export": {
        if (this.exporting || !this.selectedId) return;
        this.exporting = true;
        try {
          const written = await invoke<string | null>("export_review", { jobId: this.selectedId, format: el.dataset.format });
          if (written) this.host.toast("逐字稿已导出", "success");
        } finally {
          this.exporting = false;
        }
        return;
      }
      case "review-search": {
        const form = el as HTMLFormElement;
        this.keyword = String((form.elements.namedItem("keyword") as HTMLInputElement).value ?? "").slice(0, 80);
        this.segmentOffset = 0;
        return this.loadSegments(this.generation);
      }
      case "review-seg-prev":
      case "review-seg-next":
        this.segmentOffset = name === "review-seg-prev" ? Math.max(0, this.segmentOffset - SEGMENT_PAGE) : this.segmentOffset + SEGMENT_PAGE;
        return this.loadSegments(this.generation);
      case "review-products-prev":
      case "review-products-next":
        this.productOffset = name === "review-products-prev" ? Math.max(0, this.productOffset - SEGMENT_PAGE) : this.productOffset + SEGMENT_PAGE;
        return this.loadProducts();
      case "review-seek": {
        const player = document.querySelector<HTMLMediaElement>("#review-player");
        if (!player) return;
        player.currentTime = Number(el.dataset.start) / 1000;
        void player.play().catch(() => undefined);
        return;
      }
    }
  }

  private async changeRoom(roomId: string): Promise<void> {
    const old = { room: this.sourceRoomId, offset: this.sourceOffset, scope: this.fileRecordingScope };
    this.sourceRoomId = roomId;
    this.sourceOffset = 0;
    this.fileOffset = 0;
    this.fileKey = "";
    this.batchChoices = [];
    this.jobOffset = 0;
    this.fileRecordingScope = null;
    this.clearSelection();
    try {
      await this.reloadSources();
    } catch (err) {
      this.sourceRoomId = old.room;
      this.sourceOffset = old.offset;
      this.fileRecordingScope = old.scope;
      throw err;
    }
  }

  private async reloadSources(): Promise<void> {
    const sourceGen = ++this.sourceGeneration;
    this.sourceLoading = true;
    try {
      await this.readSources(sourceGen);
    } finally {
      if (sourceGen === this.sourceGeneration) this.sourceLoading = false;
    }
    if (sourceGen !== this.sourceGeneration) return;
    this.updateChoices();
    await this.rereadJobs();
  }

  private async rereadJobs(): Promise<void> {
    const gen = this.generation;
    const jobs = await this.readJobs();
    if (gen !== this.generation || !this.active) return;
    this.takeJobs(jobs);
    this.redraw();
  }

  private async submit(): Promise<void> {
    const choice = this.currentChoice();
    if (!choice || this.pending) return;
    this.pending = true;
    this.redraw();
    let jobId: string;
    try {
      jobId = await invoke<string>("start_review", { recordingId: choice.recordingId, path: choice.path });
    } finally {
      this.pending = false;
    }
    this.jobOffset = 0;
    const jobs = await this.readJobs();
    if (!this.active) return;
    this.takeJobs(jobs);
    const job = this.allJobs().find((j) => j.id === jobId);
    this.host.toast(
      job?.status === "completed" ? "已有完整逐字稿，已打开，无需重复识别" : job?.status === "queued" ? "已加入识别队列" : "已开始生成逐字稿",
      "success",
    );
    await this.select(jobId);
  }

  private async submitBatch(): Promise<void> {
    const unique = new Map<string, FileChoice>();
    for (const c of this.batchChoices) unique.set(`${c.recordingId}\n${c.path}`, c);
    const list = [...unique.values()];
    if (list.length < 1 || list.length > BATCH_LIMIT) {
      this.host.toast("每次请选择1～10个录像文件", "error");
      return;
    }
    const gen = this.generation;
    let ok = 0;
    const errors: string[] = [];
    for (const c of list) {
      if (gen !== this.generation || !this.active) break;
      try {
        await invoke<string>("start_review", { recordingId: c.recordingId, path: c.path });
        ok += 1;
      } catch (err) {
        errors.push(errorText(err));
      }
    }
    if (gen !== this.generation || !this.active) return;
    this.batchChoices = [];
    const failed = list.length - ok;
    this.host.toast(`已提交${ok}个文件${failed > 0 ? `，${failed}个未加入：${errors[0] ?? ""}` : ""}；队列一次处理一个文件`, ok > 0 ? "success" : "error");
    await this.rereadJobs();
  }
}
