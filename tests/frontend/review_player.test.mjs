// The transcript view's player over the real backend: a seeded completed
// transcript of an MP4 larger than one range answer plays from the loopback
// listener, a line's time button seeks there, and the address stops working
// once the view lets the recording go. Writes the screenshot of the view.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { harnessBackend, launch, openPage, run, tempDir } from "./page_support.mjs";

const shots = process.env.PLUMACAST_SCREENSHOT_DIR;
const JOB = "5b0c1f3e-2a4d-4e8f-9c71-0d2e6a9b4c11";
let chromium;
let data;
let file;

// The HTTP status curl gets for `url` (no body kept).
function status(url) {
  return execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-r", "0-9", url]).toString();
}

before(async () => {
  data = tempDir("plumacast-review-player-");
  const db = join(data, "plumacast.db");
  await run(["store-open", db, join(data, "recordings")]);
  mkdirSync(join(data, "recordings"), { recursive: true });
  file = join(data, "recordings", "直播回放.mp4");
  // Noise keeps the picture from compressing: the file must outgrow the
  // first 1 MiB answer so that playing on needs later ranges.
  execFileSync("ffmpeg", [
    "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
    "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
    "-t", "10", "-vf", "noise=alls=40:allf=t+u", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "6M",
    "-maxrate", "6M", "-bufsize", "2M", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart", file,
  ]);
  assert.ok(statSync(file).size > 3 * 1024 * 1024);
  const q = (s) => `'${s.replace(/'/g, "''")}'`;
  execFileSync("sqlite3", [db, [
    `INSERT INTO recordings(id,room_id,room_name,platform,file_path,started_at,ended_at,status,parts) VALUES('rec-1','room1','主播甲','douyin',${q(file)},'2026-01-02T03:04:05Z','2026-01-02T03:04:15Z','已完成','[]');`,
    `INSERT INTO review_jobs(id,recording_id,file_path,status,processed_ms,total_ms,segment_count,created_at,updated_at) VALUES('${JOB}','rec-1',${q(file)},'completed',10000,10000,2,'2026-01-02T04:00:00Z','2026-01-02T04:10:00Z');`,
    `INSERT INTO review_segments(job_id,sequence,start_ms,end_ms,text) VALUES('${JOB}',1,0,3000,'大家好，欢迎来到直播间'),('${JOB}',2,8000,9500,'今天介绍保温杯');`,
  ].join("\n")]);
  mkdirSync(shots, { recursive: true });
  chromium = await launch();
});

after(async () => {
  await chromium.close();
});

test("review: the recording plays through the listener, a line seeks, and the address ends with the view", async () => {
  const backend = harnessBackend(data);
  try {
    const { page, context } = await openPage(chromium.browser, backend);
    await page.locator(".room-card, .empty").first().waitFor({ timeout: 10_000 });
    await page.evaluate(() => {
      const c = window.plumacastController;
      c.assistantNoticeAccepted = true;
      return c.switchView("review");
    });
    await page.locator(`.job-row[data-job="${JOB}"]`).click();
    const player = page.locator("#review-player");
    await player.waitFor({ timeout: 10_000 });
    const url = await player.getAttribute("src");
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+/review-media/${JOB}\\?session=[^&]+&token=[0-9a-f]{32}$`));

    // Seconds the first 1 MiB answer holds at the file's mean rate: playing
    // past them needs a second range from the listener.
    const firstAnswer = (10 * 1048576) / statSync(file).size;
    await page.evaluate(() => {
      const v = document.getElementById("review-player");
      v.muted = true;
      return v.play();
    });
    await page.waitForFunction((t) => document.getElementById("review-player").currentTime > t, firstAnswer + 0.2, { timeout: 30_000 });
    assert.equal(await page.evaluate(() => document.getElementById("review-player").error), null);

    // The second line's time button: 8 s into the file.
    await page.evaluate(() => document.getElementById("review-player").pause());
    await page.locator('[data-action="review-seek"][data-start="8000"]').click();
    await page.waitForFunction(() => {
      const v = document.getElementById("review-player");
      return v.currentTime >= 8 && v.readyState >= 2;
    }, null, { timeout: 15_000 });
    await page.evaluate(() => document.getElementById("review-player").pause());
    await page.screenshot({ path: join(shots, "review-player.png") });
    // The element's own pixels, read by ImageMagick (the page cannot read a
    // picture of another origin): a decoded picture is bright and varied, a
    // black or empty element is neither.
    const shot = join(shots, "review-player-element.png");
    await player.screenshot({ path: shot });
    const [mean, deviation] = execFileSync("convert", [shot, "-colorspace", "gray", "-format", "%[fx:mean] %[fx:standard_deviation]", "info:"])
      .toString()
      .split(" ")
      .map(Number);
    assert.ok(mean > 0.25 && deviation > 0.1, `mean ${mean}, deviation ${deviation}`);

    assert.equal(status(url), "206");
    // Leaving the view lets the recording go: the same address is refused.
    await page.evaluate(() => window.plumacastController.switchView("rooms"));
    const deadline = Date.now() + 10_000;
    while (status(url) !== "403" && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    assert.equal(status(url), "403");
    // The synchronous curl calls above hold the event loop, so the reply may
    // still wait to be read: wait for it rather than take its absence for a fault.
    const replied = Date.now() + 10_000;
    while (!backend.calls.some((c) => c.cmd === "clear_review_media") && Date.now() < replied)
      await new Promise((r) => setTimeout(r, 50));
    assert.ok(backend.calls.some((c) => c.cmd === "clear_review_media"));
    await context.close();
  } finally {
    await backend.close();
  }
});
