"use strict";
// A small page of the desktop shell: shows the backend's snapshot until the
// full front end takes its place.
const handler = window.webkit && window.webkit.messageHandlers.plumacast;
const bridge = {
  invoke: (cmd, args) => handler ? handler.postMessage({cmd, args: args || {}}) : Promise.reject(new Error("backend is not ready")),
};
const label = new URLSearchParams(location.search).get("window") === "mini" ? "mini" : "main";
if (label === "mini") document.body.classList.add("mini");

const heading = document.getElementById("heading");
const summary = document.getElementById("summary");
const errorBox = document.getElementById("error");

function row(name, value) {
  const dt = document.createElement("dt");
  dt.textContent = name;
  const dd = document.createElement("dd");
  dd.textContent = value;
  summary.append(dt, dd);
}

function show(snapshot) {
  heading.textContent = label === "mini" ? "迷你录制窗" : "泰萨直播录屏已就绪";
  summary.replaceChildren();
  row("主播", String(snapshot.rooms.length));
  row("录制中", String(snapshot.active.length));
  row("录像", String(snapshot.recordings.length));
  row("录制目录", snapshot.settings.record_dir);
  row("自动监控", snapshot.monitor_enabled ? "开启" : "关闭");
  row("日志", String(snapshot.event_logs.length));
  errorBox.hidden = true;
  document.body.dataset.snapshot = "ok";
}

let attempts = 0;
async function refresh() {
  try {
    show(await bridge.invoke("get_snapshot", {}));
  } catch (e) {
    const text = e instanceof Error ? e.message : String(e);
    if (text.toLowerCase().includes("state not managed") && attempts < 30) {
      attempts += 1;
      setTimeout(refresh, 100 + 25 * attempts);
      return;
    }
    errorBox.textContent = text;
    errorBox.hidden = false;
  }
  setTimeout(refresh, label === "mini" ? 1000 : 2000);
}

document.getElementById("bar").addEventListener("mousedown", (e) => {
  if (e.button === 0 && e.target.tagName !== "BUTTON") bridge.invoke("window:start_dragging");
});
document.getElementById("min").addEventListener("click", () => bridge.invoke("window:minimize"));
document.getElementById("close").addEventListener("click", () => bridge.invoke("window:close"));
refresh();
