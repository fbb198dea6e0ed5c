// Sample library page: the "Import videos" panel. Match videos (and their XML files) are
// added with the host's file chooser or dropped on the window, copied into the library's
// "incoming" folder with a progress bar, and the imported videos can be played here.
"use strict";

(function () {
  // call(), errorText(), showError(), setStatus() and formatSize() come from app.js.
  const $ = (id) => document.getElementById(id);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const INBOX = "incoming";
  const VIDEO_FOLDER = INBOX + "/video";

  const panel = document.createElement("section");
  panel.id = "import";
  panel.className = "tool-panel";
  panel.setAttribute("aria-labelledby", "import-title");
  panel.innerHTML = `
    <h2 id="import-title">Import videos</h2>
    <div class="row">
      <button id="import-add" type="button" class="primary">Add videos…</button>
      <span class="import-hint">or drop them on this window</span>
    </div>
    <div id="import-progress-box" class="import-progress" hidden>
      <progress id="import-progress" max="1" value="0"></progress>
      <span id="import-progress-text" class="import-progress-text"></span>
    </div>
    <p id="import-message" class="panel-message" hidden></p>
    <p class="caption">Videos in ${INBOX}</p>
    <ul id="import-videos" class="import-videos"></ul>
    <video id="import-player" class="import-player" controls preload="metadata" hidden></video>`;
  document.querySelector(".side-panels").prepend(panel);

  let rootURL = null;
  let busy = false;

  function showMessage(text, isError) {
    const el = $("import-message");
    el.textContent = text;
    el.classList.toggle("error", !!isError);
    el.hidden = !text;
  }

  function showProgress(status) {
    $("import-progress-box").hidden = false;
    const total = status.total || 0;
    $("import-progress").value = total > 0 ? status.copied / total : status.done ? 1 : 0;
    const files = status.names.length === 1 ? "1 file" : status.names.length + " files";
    $("import-progress-text").textContent =
      formatSize(status.copied) + " of " + formatSize(total) + " · " + files + (status.done ? " imported" : "");
  }

  async function listVideos() {
    const list = $("import-videos");
    let entries = [];
    try {
      entries = await call({ op: "list", path: VIDEO_FOLDER });
    } catch (e) {
      // No import yet: the folder does not exist.
    }
    const names = entries
      .filter(([name, kind]) => kind === "file" && !name.startsWith("."))
      .map(([name]) => name)
      .sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
    list.textContent = "";
    for (const name of names) {
      const item = document.createElement("li");
      const play = document.createElement("button");
      play.type = "button";
      play.textContent = "▶ " + name;
      play.addEventListener("click", () => playVideo(name));
      item.append(play);
      list.append(item);
    }
    if (names.length === 0) {
      const item = document.createElement("li");
      item.className = "import-empty";
      item.textContent = "None yet";
      list.append(item);
    }
  }

  async function playVideo(name) {
    if (!rootURL) rootURL = (await call({ op: "root" })).url;
    const player = $("import-player");
    player.hidden = false;
    player.src = rootURL + VIDEO_FOLDER.split("/").map(encodeURIComponent).join("/") + "/" + encodeURIComponent(name);
    player.play().catch(() => {});
  }

  // Starts an import ("addFiles" with the request's extra keys) and follows it to its end.
  async function runImport(extra) {
    if (busy) {
      showMessage("An import is already running.", true);
      return;
    }
    busy = true;
    $("import-add").disabled = true;
    try {
      const id = await call(Object.assign({ op: "addFiles", inbox: INBOX }, extra));
      if (id === null) return;
      showMessage("", false);
      let status;
      for (;;) {
        status = await call({ op: "addStatus", id });
        showProgress(status);
        if (status.done) break;
        await sleep(150);
      }
      if (status.error) showMessage(status.error, true);
      else setStatus(status.names.length === 1 ? "1 file imported" : status.names.length + " files imported");
      await listVideos();
      // The rest of the page (the header, the folder shown, the video lists) follows.
      document.dispatchEvent(new CustomEvent("library-changed"));
    } catch (e) {
      showError("Couldn't import", e);
    } finally {
      busy = false;
      $("import-add").disabled = false;
    }
  }

  $("import-add").addEventListener("click", () => runImport({}));

  // The host hands dropped files to the bridge and tells the page how many arrived.
  const dropped = window.__morvaneDropped;
  window.__morvaneDropped = function (n) {
    if (typeof dropped === "function") dropped(n);
    runImport({ dropped: true });
  };

  call({ op: "info" })
    .then((info) => {
      if (!info.addFiles) panel.hidden = true;
    })
    .catch(() => {});
  listVideos();
})();
