// The "Remote" panel of the sample page: starts and stops the host's remote server,
// lists the links a phone or tablet opens, shows the last command received, and
// publishes a small playback state that the remote page shows.
"use strict";

(function () {
  const el = (id) => document.getElementById(id);

  // call() and errorText() come from app.js, which is loaded first.

  // A stand-in for the page's player: the games of the library are the clips.
  const player = { clips: [], index: 0, playing: false };
  let running = false;

  function published() {
    return {
      title: document.title,
      clip: player.clips[player.index] || "",
      index: player.index,
      count: player.clips.length,
      playing: player.playing,
    };
  }

  async function publish() {
    try {
      await call({ op: "remoteState", json: JSON.stringify(published()) });
    } catch (e) {
      el("remote-error").textContent = errorText(e);
    }
    el("remote-now").textContent = describeNow();
  }

  function describeNow() {
    const clip = player.clips[player.index];
    return (clip ? clip + " · " : "") + (player.playing ? "playing" : "paused");
  }

  async function loadClips() {
    try {
      const entries = await call({ op: "list", path: "games" });
      player.clips = entries
        .filter(([name, kind]) => kind === "file" && !name.startsWith("."))
        .map(([name]) => name.replace(/\.json$/, ""))
        .sort();
    } catch (e) {
      player.clips = [];
    }
    player.index = Math.min(player.index, Math.max(0, player.clips.length - 1));
  }

  function showLinks(started) {
    const list = el("remote-links");
    list.replaceChildren();
    for (const url of started.urls) {
      const item = document.createElement("li");
      const code = document.createElement("code");
      code.textContent = url;
      item.append(code);
      list.append(item);
    }
    if (started.urls.length === 0) {
      const item = document.createElement("li");
      item.textContent = "No network connection: connect this computer to the same network as the phone.";
      list.append(item);
    }
    el("remote-summary").textContent = "Listening on port " + started.port + " of " + started.host;
  }

  async function toggle() {
    const button = el("remote-toggle");
    button.disabled = true;
    el("remote-error").textContent = "";
    try {
      if (!running) {
        await loadClips();
        const started = await call({ op: "remoteStart" });
        running = true;
        window.__morvaneRemoteStarted = started; // for tests and the inspector
        showLinks(started);
        await publish();
      } else {
        await call({ op: "remoteStop" });
        running = false;
        el("remote-links").replaceChildren();
        el("remote-summary").textContent = "Off";
      }
    } catch (e) {
      el("remote-error").textContent = errorText(e);
    }
    button.textContent = running ? "Stop remote" : "Start remote";
    button.disabled = false;
  }

  // Commands from the phone. The page's own handler (the status line) still runs first.
  const previous = window.__pellixRemote;
  window.__pellixRemote = function (cmd) {
    if (typeof previous === "function") previous(cmd);
    el("remote-last").textContent = JSON.stringify(cmd);
    const count = player.clips.length;
    switch (cmd && cmd.type) {
      case "play": player.playing = true; break;
      case "pause": player.playing = false; break;
      case "next": if (count) player.index = (player.index + 1) % count; break;
      case "prev": if (count) player.index = (player.index + count - 1) % count; break;
      default: return;
    }
    publish();
  };

  el("remote-toggle").addEventListener("click", toggle);
})();
