// Moving the library elsewhere (coach edition): "moveLibrary" starts the move, "moveStatus"
// is polled for its progress until it has ended. On success the host reloads the page
// from the new place. Uses call(), setStatus(), showError() and mayLeave() from app.js.
"use strict";

(function () {
  const el = (id) => document.getElementById(id);
  const POLL_MS = 250;

  function formatBytes(n) {
    const units = ["bytes", "KB", "MB", "GB", "TB"];
    let i = 0;
    while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
    return (i === 0 ? n : n.toFixed(1)) + " " + units[i];
  }

  function showProgress(status) {
    const bar = el("move-progress");
    bar.max = Math.max(status.total, 1);
    bar.value = Math.min(status.copied, bar.max);
    el("move-text").textContent =
      status.total > 0 && status.copied >= status.total
        ? "Saving the copy…"
        : status.total > 0
          ? "Copying " + formatBytes(status.copied) + " of " + formatBytes(status.total)
          : "Moving…";
  }

  async function follow(id, path) {
    el("move-state").hidden = false;
    for (;;) {
      let status;
      try {
        status = await call({ op: "moveStatus", id });
      } catch (e) {
        showError("Could not follow the library move", e);
        break;
      }
      showProgress(status);
      if (status.done) {
        if (status.error) showError("The library was not moved", status.error);
        else setStatus("Moved the library to " + path + "; opening it there…");
        break;
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
    el("move-state").hidden = true;
    el("move-library").disabled = false;
  }

  el("move-library").addEventListener("click", async () => {
    // The page reloads from the moved library, so unsaved edits would be lost.
    if (!mayLeave()) return;
    const button = el("move-library");
    button.disabled = true;
    try {
      const started = await call({ op: "moveLibrary" });
      if (!started) {
        setStatus("Kept the library where it is");
        button.disabled = false;
        return;
      }
      setStatus("Moving the library to " + started.path + "…");
      follow(started.id, started.path);
    } catch (e) {
      showError("Could not move the library", e);
      button.disabled = false;
    }
  });

  // Offered where choosing another library is (the coach edition). library.js may have
  // shown that button before this script ran.
  const offer = () => { el("move-library").hidden = el("choose-library").hidden; };
  offer();
  new MutationObserver(offer).observe(el("choose-library"), { attributes: true, attributeFilter: ["hidden"] });
})();
