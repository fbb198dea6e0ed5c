// Which library is open, and, in the coach edition, choosing another one. Uses call(),
// setStatus(), showError() and mayLeave() from app.js.
"use strict";

(function () {
  const el = (id) => document.getElementById(id);

  async function showPlace() {
    try {
      const root = await call({ op: "root" });
      el("place-name").textContent = root.name;
      el("place-path").textContent = root.path;
      el("place-path").title = root.path;
      el("place-edition").textContent = root.edition === "coach" ? "Coach" : "Club drive";
      el("place-edition").hidden = false;
      el("choose-library").hidden = !root.chooseLibrary;
    } catch (e) {
      el("place-name").textContent = "Unknown";
      showError("Could not tell which library is open", e);
    }
  }

  el("choose-library").addEventListener("click", async () => {
    // The page reloads from the new library, so unsaved edits would be lost.
    if (!mayLeave()) return;
    const button = el("choose-library");
    button.disabled = true;
    try {
      const chosen = await call({ op: "chooseLibrary" });
      setStatus(chosen && chosen.path ? "Opening the library at " + chosen.path + "…" : "Kept the current library");
    } catch (e) {
      showError("Could not choose another library", e);
    } finally {
      button.disabled = false;
    }
  });

  showPlace();
})();
