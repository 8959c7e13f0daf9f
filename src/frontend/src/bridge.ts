// The one way to the backend. The desktop shell installs a WebKit script
// message handler with reply under BRIDGE_NAME: posting {cmd, args} returns a
// promise of the command's JSON reply, rejected with the failure text.

export const BRIDGE_NAME = "plumacast";

export type Invoker = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

function webkitInvoker(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const handlers = (globalThis as { webkit?: { messageHandlers?: Record<string, MessageHandler> } }).webkit?.messageHandlers;
  const handler = handlers?.[BRIDGE_NAME];
  if (!handler) return Promise.reject(new Error("backend is not ready"));
  try {
    return Promise.resolve(handler.postMessage({ cmd, args }));
  } catch (e) {
    return Promise.reject(e);
  }
}

let current: Invoker = webkitInvoker;

export function setInvoker(invoker: Invoker | null): void {
  current = invoker ?? webkitInvoker;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return current(cmd, args) as Promise<T>;
}

// The window's label comes from the page address: index.html?window=mini.
export function windowLabel(search: string = globalThis.location?.search ?? ""): "main" | "mini" {
  return new URLSearchParams(search).get("window") === "mini" ? "mini" : "main";
}

// Calls the shell answers itself (they never reach the command dispatcher).
export const WINDOW_CALLS = {
  minimize: "window:minimize",
  toggleMaximize: "window:toggle_maximize",
  isMaximized: "window:is_maximized",
  close: "window:close",
  isVisible: "window:is_visible",
  startDragging: "window:start_dragging",
} as const;
