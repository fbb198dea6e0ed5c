// Sample library page: the "Video info" panel (ffprobe run through the host's tool jobs)
// and the "Upload" panel (the library's upload status and automatic-upload switch).
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);

  // call() and errorText() come from app.js, which is loaded first.
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- Video info ------------------------------------------------------------

  const VIDEO_TYPES = ["mov", "mp4", "m4v"];
  // Folders of the library that never hold match videos.
  const SKIP = new Set(["app", "tools"]);
  const isVideo = (name) => VIDEO_TYPES.includes(name.slice(name.lastIndexOf(".") + 1).toLowerCase());

  // Video files up to three folders deep, hidden items and the page's own folders left out.
  async function findVideos(dir = "", depth = 0, found = []) {
    let entries;
    try {
      entries = await call({ op: "list", path: dir });
    } catch (e) {
      return found;
    }
    for (const [name, kind] of entries) {
      if (name.startsWith(".")) continue;
      const path = dir ? dir + "/" + name : name;
      if (kind === "directory") {
        if (depth < 3 && !(depth === 0 && SKIP.has(name))) await findVideos(path, depth + 1, found);
      } else if (isVideo(name)) {
        found.push(path);
      }
    }
    return found;
  }

  const probe = { id: null };

  function showProbeMessage(text, isError) {
    const el = $("probe-message");
    el.textContent = text;
    el.classList.toggle("error", !!isError);
    el.hidden = !text;
  }

  async function refreshVideos() {
    const pick = $("video-pick");
    const chosen = pick.value;
    const videos = (await findVideos()).sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
    pick.textContent = "";
    for (const path of videos) {
      const option = document.createElement("option");
      option.value = path;
      option.textContent = path;
      pick.append(option);
    }
    if (videos.includes(chosen)) pick.value = chosen;
    $("probe").disabled = videos.length === 0;
    if (videos.length === 0) showProbeMessage("No videos in this library yet.", false);
    else if ($("probe-message").textContent === "No videos in this library yet.") showProbeMessage("", false);
  }

  function formatDuration(seconds) {
    if (!isFinite(seconds)) return "unknown";
    const m = Math.floor(seconds / 60);
    const s = seconds - m * 60;
    return (m > 0 ? m + " min " : "") + s.toFixed(1) + " s";
  }

  function showInfo(info) {
    const video = (info.streams || []).find((s) => s.codec_type === "video");
    const audio = (info.streams || []).find((s) => s.codec_type === "audio");
    const format = info.format || {};
    $("info-duration").textContent = formatDuration(parseFloat(format.duration));
    $("info-resolution").textContent = video ? video.width + " × " + video.height : "no video stream";
    $("info-codec").textContent = video ? video.codec_name + (video.profile ? " (" + video.profile + ")" : "") : "—";
    $("info-audio").textContent = audio ? audio.codec_name : "none";
    $("video-info-result").hidden = false;
  }

  async function runProbe() {
    const path = $("video-pick").value;
    if (!path || probe.id) return;
    $("video-info-result").hidden = true;
    showProbeMessage("Reading " + path + "…", false);
    $("probe").disabled = true;
    $("probe-cancel").hidden = false;
    try {
      probe.id = await call({
        op: "run",
        tool: "ffprobe",
        args: ["-v", "error", "-print_format", "json", "-show_format", "-show_streams", path],
      });
      let job;
      for (;;) {
        job = await call({ op: "job", id: probe.id });
        if (!job.running) break;
        await sleep(100);
      }
      if (job.exitCode !== 0) {
        const reason = job.stderr.trim().split("\n").pop() || "exit code " + job.exitCode;
        showProbeMessage("ffprobe could not read " + path + ": " + reason, true);
        return;
      }
      showInfo(JSON.parse(job.stdout));
      showProbeMessage("", false);
    } catch (e) {
      const text = errorText(e);
      showProbeMessage(
        text.startsWith("NotFoundError: tools/bin/")
          ? "ffprobe is not installed in this library: put it (or a link to it) in tools/bin/."
          : "Could not read " + path + " — " + text,
        true
      );
    } finally {
      probe.id = null;
      $("probe").disabled = $("video-pick").options.length === 0;
      $("probe-cancel").hidden = true;
    }
  }

  $("probe").addEventListener("click", runProbe);
  $("probe-cancel").addEventListener("click", () => {
    if (probe.id) call({ op: "cancel", id: probe.id }).catch(() => {});
  });
  $("video-refresh").addEventListener("click", refreshVideos);
  document.addEventListener("library-changed", refreshVideos);

  // ---- Upload ------------------------------------------------------------------

  let uploadTimer = null;

  function showUploadMessage(text, isError) {
    const el = $("upload-message");
    el.textContent = text;
    el.classList.toggle("error", !!isError);
    el.hidden = !text;
  }

  function showJson(text) {
    if (!text) return "No upload has reported its status yet.";
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch (e) {
      return text;
    }
  }

  const lastLines = (text, n) => text.split("\n").filter((l) => l.trim()).slice(-n).join("\n");

  async function refreshUpload() {
    clearTimeout(uploadTimer);
    let s;
    try {
      s = await call({ op: "uploadStatus" });
    } catch (e) {
      $("upload-state").textContent = "Unknown";
      showUploadMessage("Could not read the upload status — " + errorText(e), true);
      return;
    }
    $("auto-upload").checked = s.auto;
    $("upload-state").textContent = s.running ? "Uploading…" : "Idle";
    $("upload-state").classList.toggle("busy", s.running);
    $("upload-json").textContent = showJson(s.json);
    $("upload-log").textContent = lastLines(s.sendLog, 8) || "—";
    const encode = lastLines(s.encodeLog, 2);
    $("encode-progress").textContent = encode ? encode + (s.encodeDuration.trim() ? " of " + s.encodeDuration.trim() : "") : "—";
    // While an upload runs, follow it.
    if (s.running) uploadTimer = setTimeout(refreshUpload, 3000);
  }

  $("auto-upload").addEventListener("change", async (event) => {
    const on = event.target.checked;
    try {
      await call({ op: "setAutoUpload", on });
    } catch (e) {
      showUploadMessage("Could not switch automatic upload — " + errorText(e), true);
    }
    refreshUpload();
  });

  $("upload-now").addEventListener("click", async () => {
    try {
      const started = await call({ op: "autoUpload" });
      showUploadMessage(started ? "Upload started." : "Automatic upload is off: switch it on to upload.", false);
      if (started) setTimeout(refreshUpload, 1000);
    } catch (e) {
      showUploadMessage(
        errorText(e).startsWith("NotFoundError")
          ? "This library has no upload script (tools/Upload to Web.command)."
          : "Could not start the upload — " + errorText(e),
        true
      );
    }
  });
  $("upload-refresh").addEventListener("click", refreshUpload);

  refreshVideos();
  refreshUpload();
})();
