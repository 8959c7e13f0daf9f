// The small edit menu of the room-link fields (the quick-add input and the
// add dialog's text area): the browser's own menu is off on the whole page.

type Field = HTMLInputElement | HTMLTextAreaElement;

interface Host {
  linkMenuOpen: boolean;
  toast(text: string, kind?: "default" | "success" | "error"): void;
}

const ITEMS: [string, string, string][] = [
  ["cut", "剪切", "Ctrl+X"],
  ["copy", "复制", "Ctrl+C"],
  ["paste", "粘贴", "Ctrl+V"],
  ["select-all", "全选", "Ctrl+A"],
];

export function installLinkMenu(host: Host): void {
  let menu: HTMLElement | null = null;
  let field: Field | null = null;
  let seen = { value: "", start: 0, end: 0 };
  let observer: MutationObserver | null = null;

  const close = (refocus: boolean) => {
    if (!menu) return;
    menu.remove();
    menu = null;
    observer?.disconnect();
    observer = null;
    host.linkMenuOpen = false;
    if (refocus && field?.isConnected) field.focus();
  };

  const unchanged = (f: Field) =>
    f.isConnected && f.value === seen.value && (f.selectionStart ?? 0) === seen.start && (f.selectionEnd ?? 0) === seen.end;

  const run = async (op: string) => {
    const f = field;
    close(false);
    if (!f || !unchanged(f)) return;
    f.focus();
    f.setSelectionRange(seen.start, seen.end);
    const selected = seen.value.slice(seen.start, seen.end);
    try {
      if (op === "copy" || op === "cut") {
        await navigator.clipboard.writeText(selected);
        if (op === "cut") {
          f.setRangeText("", seen.start, seen.end, "end");
          f.dispatchEvent(new Event("input", { bubbles: true }));
        }
      } else if (op === "paste") {
        let text: string;
        try {
          text = await navigator.clipboard.readText();
        } catch {
          host.toast("暂时无法读取剪贴板，请按 Ctrl+V 粘贴。", "error");
          return;
        }
        f.setRangeText(text, seen.start, seen.end, "end");
        f.dispatchEvent(new Event("input", { bubbles: true }));
      } else if (op === "select-all") {
        f.select();
      }
    } catch {
      host.toast("暂时无法写入剪贴板，请使用 Ctrl+C 或 Ctrl+X。", "error");
    }
  };

  const open = (f: Field, x: number, y: number) => {
    close(false);
    field = f;
    seen = { value: f.value, start: f.selectionStart ?? 0, end: f.selectionEnd ?? 0 };
    const hasSelection = seen.end > seen.start;
    menu = document.createElement("div");
    menu.className = "link-menu";
    menu.setAttribute("role", "menu");
    menu.setAttribute("aria-label", "直播间链接编辑");
    menu.innerHTML = ITEMS.map(([op, label, keys]) => {
      const disabled = ((op === "cut" || op === "copy") && !hasSelection) || (op === "select-all" && f.value === "");
      return `<button role="menuitem" data-op="${op}" ${disabled ? "disabled" : ""}><span>${label}</span><kbd>${keys}</kbd></button>`;
    }).join("");
    document.body.appendChild(menu);
    const rect = menu.getBoundingClientRect();
    menu.style.left = `${Math.max(8, Math.min(x, window.innerWidth - rect.width - 8))}px`;
    menu.style.top = `${Math.max(8, Math.min(y, window.innerHeight - rect.height - 8))}px`;
    host.linkMenuOpen = true;
    menu.querySelectorAll<HTMLButtonElement>("button").forEach((b) =>
      b.addEventListener("click", () => void run(b.dataset.op!)),
    );
    menu.addEventListener("keydown", (ev) => {
      const items = Array.from(menu!.querySelectorAll<HTMLButtonElement>("button:not([disabled])"));
      const at = items.indexOf(document.activeElement as HTMLButtonElement);
      if (ev.key === "Escape") {
        ev.preventDefault();
        close(true);
      } else if (ev.key === "Tab" || ev.ctrlKey || ev.metaKey) {
        close(false);
      } else if (ev.key === "ArrowDown" || ev.key === "ArrowUp" || ev.key === "Home" || ev.key === "End") {
        ev.preventDefault();
        if (items.length === 0) return;
        let next = 0;
        if (ev.key === "ArrowDown") next = (at + 1) % items.length;
        else if (ev.key === "ArrowUp") next = (at - 1 + items.length) % items.length;
        else if (ev.key === "End") next = items.length - 1;
        items[next].focus();
      }
    });
    menu.querySelector<HTMLButtonElement>("button:not([disabled])")?.focus();
    observer = new MutationObserver(() => {
      if (!f.isConnected) close(false);
    });
    observer.observe(document.body, { childList: true, subtree: true });
  };

  document.addEventListener(
    "contextmenu",
    (ev) => {
      const t = ev.target;
      if (!(t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement)) return;
      if (!t.classList.contains("link-field") || t.disabled || t.readOnly) return;
      open(t, ev.clientX, ev.clientY);
    },
    true,
  );
  document.addEventListener(
    "pointerdown",
    (ev) => {
      if (menu && !menu.contains(ev.target as Node)) close(false);
    },
    true,
  );
  window.addEventListener("scroll", () => close(false), true);
  window.addEventListener("resize", () => close(false));
  window.addEventListener("blur", () => close(false));
}
