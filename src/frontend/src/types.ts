// The JSON records the backend answers with (snake_case keys as stored).

export interface Room {
  id: string;
  name: string;
  source: string;
  platform: string;
  status: string;
  auto_record: boolean;
  quality: string;
  record_format: string;
  group_name: string;
  tags: string[];
  record_dir: string;
  segment_mode: string;
  segment_seconds: number;
  max_duration_mode: string;
  max_recording_seconds: number;
  duration_limit_reached: boolean;
  notification_mode: string;
  notification_events: string[];
  template_id: string;
  avatar_url: string;
  cover_url: string;
  watch_schedule_enabled: boolean;
  watch_start_time: string;
  watch_end_time: string;
  watch_days: number[];
  product_tracking_mode: string;
  stable_account_id: string;
  last_live_page_url: string;
  last_error: string;
  last_checked_at: string;
  created_at: string;
}

export interface Recording {
  id: string;
  room_id: string;
  room_name: string;
  status: string;
  started_at: string;
  ended_at?: string | null;
  platform?: string;
  file_path?: string;
  parts?: string[];
  size_bytes?: number;
  error?: string;
  disconnect_count?: number;
  integrity_status?: string;
  [key: string]: unknown;
}

export interface ActiveRecording {
  recording_id: string;
  room_id: string;
  room_name: string;
  output: string;
  started_at: string;
  ended_at?: string | null;
  finishing_status: string;
  pid: number;
  size_bytes: number;
  has_written_media: boolean;
  bitrate_bps: number;
  disconnect_count: number;
  predicted_required_bytes: number;
  segment_enabled: boolean;
  segment_seconds: number;
  max_recording_seconds: number;
  recorded_seconds: number;
  media_recorded_seconds: number;
  health_status: string;
  health_label: string;
  stall_recovery_count: number;
}

export interface Settings {
  record_dir: string;
  segment_enabled: boolean;
  segment_seconds: number;
  quality: string;
  retry_count: number;
  max_hours: number;
  check_interval_seconds: number;
  auto_transfer: boolean;
  record_format: string;
  ffmpeg_path: string;
  proxy: string;
  system_notifications: boolean;
  webhook_enabled: boolean;
  webhook_kind: string;
  webhook_url: string;
  notification_events: string[];
  min_free_space_gb: number;
  minimize_to_tray: boolean;
  autostart_enabled: boolean;
  expected_recording_hours: number;
  estimated_bitrate_mbps: number;
  low_space_action: string;
  fallback_record_dir: string;
  auto_repair: boolean;
  auto_reconnect: boolean;
  stall_recovery_enabled: boolean;
  reconnect_delay_seconds: number;
  reconnect_max_attempts: number;
  integrity_check: boolean;
  mp4_compatibility: boolean;
  parser_manifest_url: string;
  douyin_product_enabled: boolean;
  product_export_excel: boolean;
  product_export_csv: boolean;
  product_max_observers: number;
  rednote_browser_assistance_enabled: boolean;
}

export interface RoomTemplate {
  id: string;
  name: string;
  description: string;
  quality: string;
  record_format: string;
  segment_enabled: boolean;
  segment_seconds: number;
  expected_hours: number;
}

export interface WatchScheduleState {
  room_id: string;
  allowed_now: boolean;
  label: string;
}

export interface MonitorState {
  room_id: string;
  failure_count: number;
  retry_seconds: number;
  checking: boolean;
  stopped_for_this_live: boolean;
  stopped_reason: string;
}

export interface FetchStatus {
  room_id: string;
  method: string;
  outcome: string;
  message: string;
  checked_at: string;
}

export interface ProductSession {
  room_id: string;
  status: string;
  [key: string]: unknown;
}

export interface ProductFeature {
  observer_version: string;
  login_status: string;
  login_label: string;
  login_message: string;
  active_sessions: ProductSession[];
  recent_recordings: unknown[];
  observer_limit: number;
  running_count: number;
  queued_sessions: { room_id: string; [key: string]: unknown }[];
}

export interface Snapshot {
  rooms: Room[];
  recordings: Recording[];
  active: ActiveRecording[];
  settings: Settings;
  monitor_enabled: boolean;
  available_space_bytes: number;
  low_disk_space: boolean;
  disk_space_error: string;
  transcodes: unknown[];
  event_logs: unknown[];
  templates: RoomTemplate[];
  parser_status: {
    current_version: string;
    latest_version: string;
    update_available: boolean;
    checked_at: string;
    message: string;
  };
  watch_schedules: WatchScheduleState[];
  product_feature: ProductFeature;
  audio_room_id: string;
  monitor_states: MonitorState[];
  finishing_queued: number;
  // Helper programs this build does not ship ("wechat-capture", "wechat-watch").
  missing_helpers?: string[];
}

export interface ImportRoomsResult {
  added?: number;
  skipped_duplicates?: number;
  pending_identity?: number;
  failed_inputs?: number;
  message?: string;
}

export interface WatchItem {
  room_id: string;
  name: string;
  interval_seconds: number;
  bound: boolean;
  enabled: boolean;
  state: string;
  detail: string;
  last_checked_at: string;
}

export interface SelfCheckItem {
  name: string;
  ok: boolean;
  detail: string;
}

export interface WatchPanelState {
  items: WatchItem[];
  name: string;
  interval: number;
  consent: boolean;
  busy: boolean;
  error: string;
  statusError: string;
  expanded: boolean;
}

export interface ProductEventRow {
  event_utc: string;
  recording_file_path: string;
  offset_ms: number | null;
  title: string;
  promotion_id: string;
}

// What the views draw a window from: the controller's state, read only, and
// the panels that draw themselves. The controller owns the views; the views
// know nothing of it beyond this.
export interface ViewModel {
  readonly snapshot: Snapshot;
  readonly view: string;
  readonly dialog: string | null;
  readonly assistantExpanded: boolean;
  readonly loginExpanded: boolean;
  readonly busy: boolean;
  readonly search: string;
  readonly quickInput: string;
  readonly roomFilter: "all" | "live";
  readonly groupFilter: string;
  readonly detectingAll: boolean;
  readonly bulkDeleteSelection: ReadonlySet<string>;
  readonly editRoomId: string | null;
  readonly editModeOverride: string | null;
  readonly manualDetectionRoomId: string | null;
  readonly thumbnails: ReadonlyMap<string, string>;
  readonly fetchStatuses: Readonly<Record<string, ReadonlyMap<string, FetchStatus>>>;
  readonly transcodeMode: "remux" | "h264";
  readonly deleteSourceAfterTranscode: boolean;
  readonly selfCheck: readonly SelfCheckItem[] | null;
  readonly watch: WatchPanelState;
  readonly selectedProductRecordingId: string | null;
  readonly productEvents: readonly ProductEventRow[];
  readonly review: PanelMarkup;
  loginPanel(view: string): PanelMarkup | undefined;
}

export interface PanelMarkup {
  markup(): string;
}
