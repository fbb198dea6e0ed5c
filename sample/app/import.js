// Sample library page: the "Import videos" panel. Match videos (and their XML files) are
// added with the host's file chooser, dropped on the window or imported from a camera card,
// copied into the library's "incoming" folder with progress bars, and the imported videos can
// be played here. A card whose clips are all imported can be ejected from the panel.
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
    <div id="import-cards" class="import-cards" hidden>
      <p class="caption">Cards</p>
      <ul id="import-card-list" class="import-card-list"></ul>
    </div>
    <div id="import-progress-box" class="import-progress" hidden>
      <label class="import-bar">Copied <progress id="import-progress" max="1" value="0"></progress></label>
      <label class="import-bar">Checked <progress id="import-checked" max="1" value="0"></progress></label>
      <span id="import-progress-text" class="import-progress-text"></span>
      <span id="import-duplicates" class="import-progress-text" hidden></span>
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
    // A host that does not check its copies reports no "checked": the bar follows the copy.
    const checked = typeof status.checked === "number" ? status.checked : status.copied;
    $("import-progress").value = total > 0 ? status.copied / total : status.done ? 1 : 0;
    $("import-checked").value = total > 0 ? checked / total : status.done ? 1 : 0;
    const files = status.names.length === 1 ? "1 file" : status.names.length + " files";
    $("import-progress-text").textContent =
      formatSize(status.copied) + " of " + formatSize(total) + " · " + files + (status.done ? " imported" : "");
    const duplicates = Array.isArray(status.duplicates) ? status.duplicates : [];
    $("import-duplicates").hidden = duplicates.length === 0;
    $("import-duplicates").textContent =
      (duplicates.length === 1 ? "1 copy" : duplicates.length + " copies") +
      " already imported, skipped: " + duplicates.join(", ");
  }

  const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

  // The cards the host sees, each with its Import button, or its Eject button once every
  // clip on it is imported.
  async function listCards() {
    let cards = [];
    try {
      cards = await call({ op: "cards", inbox: INBOX });
    } catch (e) {
      // No card support in this host.
    }
    $("import-cards").hidden = cards.length === 0;
    const list = $("import-card-list");
    list.textContent = "";
    for (const card of cards) {
      const item = document.createElement("li");
      const label = document.createElement("span");
      label.className = "import-card-name";
      const button = document.createElement("button");
      button.type = "button";
      if (card.new > 0) {
        label.textContent = card.name + " \u2014 " + plural(card.files, "clip", "clips") + ", " + card.new + " new";
        button.textContent = "Import";
        button.className = "primary";
        button.disabled = busy;
        button.addEventListener("click", () => runImport({ card: card.id, skipCopies: true }));
      } else {
        label.textContent = card.name + " \u2014 " + plural(card.files, "clip", "clips") + " \u00b7 Safe to remove";
        button.textContent = "Eject";
        button.disabled = busy;
        button.addEventListener("click", () => ejectCard(card));
      }
      item.append(label, button);
      list.append(item);
    }
  }

  async function ejectCard(card) {
    try {
      await call({ op: "ejectCard", id: card.id });
      setStatus(card.name + " ejected");
    } catch (e) {
      showError("Couldn't eject " + card.name, e);
    }
    await listCards();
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
    for (const button of document.querySelectorAll("#import-card-list button")) button.disabled = true;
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
      await listCards();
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
      if (!info.cards) return;
      listCards();
      // Cards come and go: look again now and then, never during an import.
      setInterval(() => {
        if (!busy) listCards();
      }, 3000);
    })
    .catch(() => {});
  listVideos();
})();
