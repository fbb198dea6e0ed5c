// Sample library page for the Morvane host: browse the library folder and edit its
// text files through the host's native file bridge.
"use strict";

const $ = (id) => document.getElementById(id);

// ---- Host hooks --------------------------------------------------------------
// Defined first so the host can call them even while the listing is still loading.

window.__pellixRemote = function (cmd) {
  let text;
  try {
    text = typeof cmd === "string" ? cmd : JSON.stringify(cmd);
  } catch (e) {
    text = String(cmd);
  }
  if (text === undefined) text = String(cmd);
  if (text.length > 120) text = text.slice(0, 117) + "…";
  $("remote").textContent = "Remote: " + text;
};

window.__morvaneDropped = function (n) {
  setStatus(n === 1 ? "1 file dropped" : n + " files dropped");
  // Dropped files may have landed in the folder being shown.
  refresh();
};

// ---- Bridge ------------------------------------------------------------------

function call(request) {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pxfs;
  if (!handler) return Promise.reject("Error: the file bridge is not available (open this page in Morvane)");
  try {
    return Promise.resolve(handler.postMessage(request));
  } catch (e) {
    return Promise.reject(e);
  }
}

// WebKit may reject with an Error object or a plain string.
const errorText = (e) => String((e && e.message) || e);
const isNotFound = (e) => errorText(e).startsWith("NotFoundError");

// Chunked so large files neither build one huge argument list nor go byte by byte.
function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function base64ToBytes(base64) {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// fatal: a file that is not UTF-8 must not be opened, or saving it would corrupt it.
// ignoreBOM: keep a byte-order mark so it survives a save.
const decoder = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true });
const encoder = new TextEncoder();

// ---- Paths -------------------------------------------------------------------

// The bridge names the library root with an empty path.
const join = (dir, name) => (dir ? dir + "/" + name : name);
const parentOf = (path) => path.slice(0, Math.max(0, path.lastIndexOf("/")));
const baseName = (path) => path.slice(path.lastIndexOf("/") + 1);
const extension = (name) => {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};
const TEXT_TYPES = ["json", "txt", "md"];
const MAX_EDIT_BYTES = 5 * 1024 * 1024;

function checkName(name) {
  if (!name) return "Please enter a name.";
  if (name === "." || name === "..") return "That name is reserved.";
  if (name.includes("/") || name.includes("\\")) return "A name cannot contain / or \\.";
  return null;
}

function formatSize(bytes) {
  if (bytes < 1024) return bytes + " bytes";
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + " KB";
  return (bytes / (1024 * 1024)).toFixed(1) + " MB";
}

// ---- State -------------------------------------------------------------------

const state = {
  cwd: "",            // folder shown in the left panel
  entries: [],        // its [name, kind] pairs
  listFailed: false,
  subject: null,      // what the main panel shows: {path, kind, size, text?, json?}
  savedText: "",      // editor text as last loaded or saved, to tell unsaved edits
  crlf: false,        // textarea values always use \n; remember to write \r\n back
  createKind: null,   // "directory" or "file" while the create form is open
  loadToken: 0,       // lets a slow read that was overtaken be ignored
};

// ---- Feedback ----------------------------------------------------------------

// Errors pile up until dismissed, so one arriving right after another is not lost.
const messages = [];

function showError(context, e) {
  const text = e === undefined ? context : context + " — " + errorText(e);
  if (messages[messages.length - 1] !== text) messages.push(text);
  const shown = messages.slice(-3);
  if (messages.length > 3) shown.unshift("(" + (messages.length - 3) + " earlier messages)");
  $("message-text").textContent = shown.join("\n");
  $("message").hidden = false;
}

function setStatus(text) {
  $("status").textContent = text;
}

$("message-close").addEventListener("click", () => {
  messages.length = 0;
  $("message").hidden = true;
});

// ---- Library header ----------------------------------------------------------

async function refreshSummary() {
  try {
    const root = await call({ op: "stat", path: "" });
    if (root.kind !== "directory") throw "Error: the library root is not a folder";
    const items = (await call({ op: "list", path: "" })).filter(([name]) => !name.startsWith("."));
    const folders = items.filter(([, kind]) => kind === "directory").length;
    const files = items.length - folders;
    $("library-summary").textContent =
      folders + (folders === 1 ? " folder" : " folders") + " · " + files + (files === 1 ? " file" : " files");
  } catch (e) {
    $("library-summary").textContent = "Unavailable";
    showError("Could not open the library", e);
  }
}

// Sent by the parts of the page that add to the library (an import).
document.addEventListener("library-changed", () => {
  refresh();
  refreshSummary();
});

// ---- Left panel --------------------------------------------------------------

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

async function refresh() {
  const dir = state.cwd;
  try {
    const entries = await call({ op: "list", path: dir });
    if (dir !== state.cwd) return; // the user moved on; a newer listing is on its way
    entries.sort((a, b) => {
      const aDir = a[1] === "directory", bDir = b[1] === "directory";
      return aDir !== bDir ? (aDir ? -1 : 1) : collator.compare(a[0], b[0]);
    });
    state.entries = entries;
    state.listFailed = false;
  } catch (e) {
    if (dir !== state.cwd) return;
    state.entries = [];
    state.listFailed = true;
    showError("Could not list " + (dir || "the library"), e);
  }
  renderBreadcrumb();
  renderEntries();
}

function renderBreadcrumb() {
  const list = $("breadcrumb");
  list.replaceChildren();
  const parts = state.cwd ? state.cwd.split("/") : [];
  const crumbs = [["Library", ""]].concat(parts.map((part, i) => [part, parts.slice(0, i + 1).join("/")]));
  crumbs.forEach(([label, path], i) => {
    const item = document.createElement("li");
    if (i === crumbs.length - 1) {
      item.textContent = label;
      item.className = "current";
      item.setAttribute("aria-current", "location");
    } else {
      const link = document.createElement("button");
      link.type = "button";
      link.className = "crumb";
      link.textContent = label;
      link.addEventListener("click", () => goTo(path));
      item.append(link);
    }
    list.append(item);
  });
  $("up").disabled = !state.cwd;
}

function renderEntries() {
  const list = $("entries");
  list.replaceChildren();
  const showHidden = $("show-hidden").checked;
  const visible = state.entries.filter(([name]) => showHidden || !name.startsWith("."));
  if (!visible.length) {
    const empty = document.createElement("li");
    empty.className = "empty";
    empty.textContent = state.listFailed ? "This folder could not be listed." : "This folder is empty.";
    list.append(empty);
    return;
  }
  for (const [name, kind] of visible) {
    const path = join(state.cwd, name);
    const row = document.createElement("button");
    row.type = "button";
    row.className = "entry " + (kind === "directory" ? "is-dir" : "is-file");
    if (name.startsWith(".")) row.classList.add("is-hidden");
    if (state.subject && state.subject.path === path) row.classList.add("selected");
    const icon = document.createElement("span");
    icon.className = "icon";
    icon.setAttribute("aria-hidden", "true");
    const label = document.createElement("span");
    label.className = "name";
    label.textContent = name; // names come from disk: never parsed as markup
    row.append(icon, label);
    row.title = name;
    row.addEventListener("click", () => (kind === "directory" ? goTo(path) : openFile(path)));
    const item = document.createElement("li");
    item.append(row);
    list.append(item);
  }
}

$("show-hidden").addEventListener("change", renderEntries);
$("up").addEventListener("click", () => goTo(parentOf(state.cwd)));

// ---- Navigation and main panel -----------------------------------------------

function hasUnsavedEdits() {
  const s = state.subject;
  return !!s && typeof s.text === "string" && $("editor").value !== state.savedText;
}

function mayLeave() {
  return !hasUnsavedEdits() || confirm("Discard the unsaved changes to " + baseName(state.subject.path) + "?");
}

// Entering a folder also makes it the subject of the main panel, so it can be renamed or deleted.
async function goTo(path) {
  if (!mayLeave()) return;
  state.cwd = path;
  closeForms();
  if (!path) {
    showSubject(null);
  } else {
    try {
      const info = await call({ op: "stat", path });
      if (state.cwd === path) showSubject({ path, kind: "directory", size: info.size });
    } catch (e) {
      showError("Could not open " + path, e);
      if (state.cwd === path) showSubject(null);
    }
  }
  await refresh();
}

async function openFile(path) {
  if (state.subject && state.subject.path === path) return;
  if (!mayLeave()) return;
  closeForms();
  const token = ++state.loadToken;
  try {
    const info = await call({ op: "stat", path });
    const subject = { path, kind: info.kind, size: info.size };
    const type = extension(baseName(path));
    if (TEXT_TYPES.includes(type) && info.size <= MAX_EDIT_BYTES) {
      const base64 = await call({ op: "read", path });
      try {
        subject.text = decoder.decode(base64ToBytes(base64));
      } catch (e) {
        subject.note = "This file is not UTF-8 text, so it is not opened for editing.";
      }
      subject.json = type === "json";
    } else if (TEXT_TYPES.includes(type)) {
      subject.note = "This file is too large to edit here.";
    } else {
      subject.note = "No preview for this kind of file.";
    }
    if (token === state.loadToken) showSubject(subject);
  } catch (e) {
    if (token === state.loadToken) showError("Could not open " + path, e);
  }
  renderEntries();
}

function showSubject(subject) {
  state.loadToken++;
  state.subject = subject;
  $("placeholder").hidden = !!subject;
  $("viewer").hidden = !subject;
  if (!subject) return renderEntries();

  const isText = typeof subject.text === "string";
  const editor = $("editor");
  state.crlf = isText && subject.text.includes("\r\n");
  state.savedText = isText ? subject.text.replace(/\r\n/g, "\n") : "";
  editor.value = state.savedText;
  editor.hidden = !isText;
  $("save").hidden = !isText;
  $("pretty").hidden = !(isText && subject.json);
  $("no-preview").hidden = isText;
  $("no-preview").textContent = subject.kind === "directory"
    ? "Folder. Its contents are listed on the left."
    : subject.note || "";
  updateTitle();
  renderEntries();
}

function updateTitle() {
  const s = state.subject;
  if (!s) return;
  $("file-name").textContent = baseName(s.path) + (hasUnsavedEdits() ? " •" : "");
  $("file-info").textContent = s.kind === "directory" ? s.path : s.path + " · " + formatSize(s.size);
}

$("editor").addEventListener("input", updateTitle);

// ---- Editing -----------------------------------------------------------------

function parseJson(text) {
  // A leading byte-order mark is kept in the file but is not part of the JSON.
  return JSON.parse(text.replace(/^\uFEFF/, ""));
}

$("pretty").addEventListener("click", () => {
  const editor = $("editor");
  try {
    const bom = editor.value.startsWith("\uFEFF") ? "\uFEFF" : "";
    editor.value = bom + JSON.stringify(parseJson(editor.value), null, 2) + "\n";
    updateTitle();
  } catch (e) {
    showError("Cannot pretty-print: this is not valid JSON", e);
  }
});

async function save() {
  const s = state.subject;
  if (!s || typeof s.text !== "string" || $("save").disabled) return;
  const text = $("editor").value;
  if (s.json) {
    try {
      parseJson(text);
    } catch (e) {
      showError("Not saved: " + baseName(s.path) + " is not valid JSON. Fix it and save again", e);
      return;
    }
  }
  $("save").disabled = true;
  try {
    const bytes = encoder.encode(state.crlf ? text.replace(/\n/g, "\r\n") : text);
    await call({ op: "write", path: s.path, base64: bytesToBase64(bytes) });
    // Only mark as saved if the same file is still open.
    if (state.subject === s) {
      s.size = bytes.length;
      state.savedText = text;
      updateTitle();
    }
    setStatus("Saved " + s.path);
  } catch (e) {
    showError("Could not save " + s.path, e);
  } finally {
    $("save").disabled = false;
  }
}

$("save").addEventListener("click", save);
document.addEventListener("keydown", (event) => {
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "s") {
    event.preventDefault();
    save();
  }
  if (event.key === "Escape") closeForms();
});

// ---- New folder / new file ---------------------------------------------------

// The bridge may replace what is already there, so a name in use is refused first.
async function ensureFree(path) {
  try {
    await call({ op: "stat", path });
  } catch (e) {
    if (isNotFound(e)) return true;
    showError("Could not check " + path, e);
    return false;
  }
  showError("“" + baseName(path) + "” already exists here. Choose another name.");
  return false;
}

function openCreate(kind) {
  closeForms();
  state.createKind = kind;
  const input = $("create-name");
  input.value = "";
  input.placeholder = kind === "directory" ? "Folder name" : "File name, e.g. notes.json";
  $("create-form").hidden = false;
  input.focus();
}

function closeForms() {
  state.createKind = null;
  $("create-form").hidden = true;
  $("rename-form").hidden = true;
}

$("new-folder").addEventListener("click", () => openCreate("directory"));
$("new-file").addEventListener("click", () => openCreate("file"));
$("create-cancel").addEventListener("click", closeForms);

$("create-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = $("create-name").value.trim();
  const problem = checkName(name);
  if (problem) return showError(problem);
  const kind = state.createKind;
  const path = join(state.cwd, name);
  if (!(await ensureFree(path))) return;
  try {
    await call({ op: kind === "directory" ? "dir" : "file", path, create: true });
  } catch (e) {
    return showError("Could not create " + path, e);
  }
  closeForms();
  setStatus("Created " + path);
  await refresh();
  refreshSummary();
  if (kind === "file") openFile(path);
});

// ---- Rename / delete ---------------------------------------------------------

$("rename").addEventListener("click", () => {
  if (!state.subject) return;
  closeForms();
  const input = $("rename-name");
  input.value = baseName(state.subject.path);
  $("rename-form").hidden = false;
  input.focus();
  // Select the name without its extension, the part usually being changed.
  const dot = input.value.lastIndexOf(".");
  input.setSelectionRange(0, dot > 0 && state.subject.kind !== "directory" ? dot : input.value.length);
});

$("rename-cancel").addEventListener("click", closeForms);

$("rename-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const s = state.subject;
  const name = $("rename-name").value.trim();
  const problem = checkName(name);
  if (problem) return showError(problem);
  if (name === baseName(s.path)) return closeForms();
  const to = join(parentOf(s.path), name);
  if (!(await ensureFree(to))) return;
  try {
    await call({ op: "move", from: s.path, to });
  } catch (e) {
    return showError("Could not rename " + s.path, e);
  }
  closeForms();
  setStatus("Renamed " + baseName(s.path) + " to " + name);
  if (s.kind === "directory") state.cwd = to;
  s.path = to;
  s.json = extension(name) === "json";
  $("pretty").hidden = !(typeof s.text === "string" && s.json);
  updateTitle();
  await refresh();
  refreshSummary();
});

$("delete").addEventListener("click", async () => {
  const s = state.subject;
  if (!s) return;
  const isDir = s.kind === "directory";
  const question = isDir
    ? "Delete the folder “" + baseName(s.path) + "” and everything in it? This cannot be undone."
    : "Delete “" + baseName(s.path) + "”? This cannot be undone.";
  if (!confirm(question)) return;
  try {
    await call({ op: "remove", path: s.path, recursive: isDir });
  } catch (e) {
    return showError("Could not delete " + s.path, e);
  }
  setStatus("Deleted " + s.path);
  state.savedText = $("editor").value; // nothing left to keep; do not ask to discard
  if (isDir) {
    await goTo(parentOf(s.path));
  } else {
    await goTo(state.cwd);
  }
  refreshSummary();
});

// ---- Start -------------------------------------------------------------------

refreshSummary();
refresh();
