// Sample library page: the "Match report" panel. Builds a printable report of a game (a
// stack of A4 ".page" elements) and has the host print it into exports/ as a PDF, then
// shows the file. Uses call(), refresh(), setStatus(), showError(), base64ToBytes() and
// decoder from app.js.
"use strict";

(function () {
  const PAGE_W = 794; // A4 at 96 CSS px per inch
  const PAGE_H = 1123;
  const TAG_COLOURS = {
    goal: "#1b8a3a", shot: "#2563eb", save: "#7c3aed", corner: "#d97706",
    turnover: "#dc2626", substitution: "#475569",
  };
  const tagColour = (tag) => TAG_COLOURS[tag] || "#64748b";
  const esc = (text) => String(text).replace(/[&<>"']/g, (c) => "&#" + c.charCodeAt(0) + ";");

  // ---- The panel ---------------------------------------------------------------

  const panel = document.createElement("section");
  panel.className = "tool-panel";
  panel.setAttribute("aria-labelledby", "report-title");
  panel.innerHTML = `
    <h2 id="report-title">Match report</h2>
    <div class="row"><select id="report-game" aria-label="Game"></select></div>
    <div class="row"><button id="report-export" type="button" class="primary" disabled>Export report</button></div>
    <p id="report-message" class="panel-message" hidden></p>`;
  document.querySelector(".side-panels").prepend(panel);
  const pick = panel.querySelector("#report-game");
  const button = panel.querySelector("#report-export");
  const message = panel.querySelector("#report-message");

  function say(text, isError) {
    message.textContent = text;
    message.classList.toggle("error", !!isError);
    message.hidden = !text;
  }

  async function readJson(path) {
    return JSON.parse(decoder.decode(base64ToBytes(await call({ op: "read", path }))));
  }

  async function listJson(folder) {
    try {
      const entries = await call({ op: "list", path: folder });
      return entries.filter(([name, kind]) => kind === "file" && name.endsWith(".json") && !name.startsWith("."))
        .map(([name]) => folder + "/" + name).sort();
    } catch (e) {
      return [];
    }
  }

  async function loadGames() {
    pick.textContent = "";
    for (const path of await listJson("games")) {
      const option = document.createElement("option");
      option.value = path;
      option.textContent = path.slice("games/".length, -".json".length);
      pick.append(option);
    }
    let info = {};
    try {
      info = await call({ op: "info" });
    } catch (e) {
      // Treated as a host without PDF export.
    }
    button.disabled = !info.pdf || pick.options.length === 0;
    if (!info.pdf) say("This Morvane cannot export PDF reports.", false);
    else if (pick.options.length === 0) say("No games in this library yet.", false);
  }

  // ---- The report ----------------------------------------------------------------

  const minutes = (t) => {
    const [m, s] = String(t).split(":").map(Number);
    return (m || 0) + (s || 0) / 60;
  };

  // The game's events on a 90-minute line, home team above and away team below, drawn on
  // a canvas and handed to the report as a PNG data: URI (the report has no base URL).
  function timelineImage(game) {
    const canvas = document.createElement("canvas");
    canvas.width = 1380;
    canvas.height = 360;
    const g = canvas.getContext("2d");
    g.fillStyle = "#0f5132";
    g.fillRect(0, 0, canvas.width, canvas.height);
    const x = (m) => 60 + (Math.min(m, 90) / 90) * (canvas.width - 120);
    g.strokeStyle = "rgba(255,255,255,0.85)";
    g.lineWidth = 4;
    g.beginPath();
    g.moveTo(x(0), 180);
    g.lineTo(x(90), 180);
    g.stroke();
    g.fillStyle = "#ffffff";
    g.font = "bold 26px sans-serif";
    g.textAlign = "center";
    for (const m of [0, 15, 30, 45, 60, 75, 90]) {
      g.fillRect(x(m) - 2, 166, 4, 28);
      g.fillText(m + "'", x(m), 228);
    }
    for (const event of game.events || []) {
      const up = event.team === "home";
      g.fillStyle = tagColour(event.tag);
      g.strokeStyle = "#ffffff";
      g.lineWidth = 4;
      g.beginPath();
      g.arc(x(minutes(event.t)), up ? 110 : 290, 26, 0, Math.PI * 2);
      g.fill();
      g.stroke();
    }
    g.fillStyle = "#ffffff";
    g.textAlign = "left";
    g.fillText(game.home, 60, 44);
    g.fillText(game.away, 60, 344);
    return canvas.toDataURL("image/png");
  }

  function countsByTeam(game) {
    const counts = {};
    for (const event of game.events || []) {
      counts[event.tag] = counts[event.tag] || { home: 0, away: 0 };
      counts[event.tag][event.team === "home" ? "home" : "away"] += 1;
    }
    return counts;
  }

  const chip = (tag) => `<span class="chip" style="background:${tagColour(tag)}">${esc(tag)}</span>`;

  function page(n, total, game, content) {
    return `<section class="page"><header class="band"><span>${esc(game.competition || "Match report")}</span>` +
      `<span>${esc(game.date || "")}</span></header><div class="body">${content}</div>` +
      `<footer class="foot">${esc(game.home)} v ${esc(game.away)} · Page ${n} of ${total}</footer></section>`;
  }

  function reportHtml(game, clips, image) {
    const score = game.score || {};
    const counts = countsByTeam(game);
    const statRows = Object.keys(counts).sort().map((tag) =>
      `<tr><td class="num">${counts[tag].home}</td><td>${chip(tag)}</td><td class="num">${counts[tag].away}</td></tr>`);
    const cover = `<h1>${esc(game.home)} <span class="score">${esc(score.home ?? "–")} – ${esc(score.away ?? "–")}</span> ` +
      `${esc(game.away)}</h1><p class="meta">${esc(game.venue || "")} · ${esc(game.date || "")}</p>` +
      `<h2>Timeline</h2><img class="timeline" src="${image}" alt="Events on the match timeline">` +
      `<h2>Match in numbers</h2><table class="stats"><thead><tr><th>${esc(game.home)}</th><th></th>` +
      `<th>${esc(game.away)}</th></tr></thead><tbody>${statRows.join("") || "<tr><td colspan=3>No events coded</td></tr>"}` +
      `</tbody></table>`;
    const eventRows = (game.events || []).map((event, i) =>
      `<tr class="${i % 2 ? "odd" : ""}"><td class="time">${esc(event.t)}</td>` +
      `<td>${esc(event.team === "home" ? game.home : game.away)}</td><td>${chip(event.tag)}</td><td>${esc(event.note || "")}</td></tr>`);
    const events = `<h2>Event log</h2><table class="events"><thead><tr><th>Time</th><th>Team</th><th>Event</th>` +
      `<th>Note</th></tr></thead><tbody>${eventRows.join("") || "<tr><td colspan=4>No events coded</td></tr>"}</tbody></table>`;
    const clipRows = clips.map((clip) =>
      `<tr><td>${esc(clip.playlist)}</td><td class="time">${esc(clip.from)}–${esc(clip.to)}</td><td>${esc(clip.label)}</td></tr>`);
    const review = `<h2>Video clips</h2><table class="events"><thead><tr><th>Playlist</th><th>Clip</th><th>Label</th></tr>` +
      `</thead><tbody>${clipRows.join("") || "<tr><td colspan=3>No clips of this game in a playlist</td></tr>"}</tbody></table>` +
      `<h2>Coach's notes</h2>${'<div class="line"></div>'.repeat(10)}`;
    const pages = [cover, events, review].map((content, i, all) => page(i + 1, all.length, game, content));
    return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${esc(game.home)} v ${esc(game.away)}</title><style>
      * { box-sizing: border-box; -webkit-print-color-adjust: exact; print-color-adjust: exact; }
      body { margin: 0; font: 15px/1.45 "DejaVu Sans", Arial, sans-serif; color: #1e293b; }
      .page { position: relative; width: ${PAGE_W}px; height: ${PAGE_H}px; overflow: hidden; background: #ffffff; }
      .band { display: flex; justify-content: space-between; padding: 22px 56px; background: #0f5132; color: #fff;
              font-weight: 600; letter-spacing: 0.04em; text-transform: uppercase; font-size: 13px; }
      .body { padding: 28px 56px; }
      h1 { margin: 10px 0 4px; font-size: 30px; line-height: 1.25; }
      h1 .score { display: inline-block; padding: 0 14px; border-radius: 8px; background: #fde68a; }
      h2 { margin: 28px 0 10px; font-size: 18px; color: #0f5132; border-bottom: 2px solid #0f5132; padding-bottom: 4px; }
      .meta { margin: 0; color: #64748b; }
      .timeline { display: block; width: 100%; border-radius: 8px; }
      table { width: 100%; border-collapse: collapse; }
      th { text-align: left; font-size: 13px; color: #475569; padding: 8px; border-bottom: 2px solid #cbd5e1; }
      td { padding: 8px; border-bottom: 1px solid #e2e8f0; vertical-align: top; }
      tr.odd td { background: #f1f5f9; }
      .stats td, .stats th { text-align: center; width: 33%; }
      .num { font-size: 22px; font-weight: 700; }
      .time { font-variant-numeric: tabular-nums; white-space: nowrap; font-weight: 600; }
      .chip { display: inline-block; padding: 1px 10px; border-radius: 999px; color: #fff; font-size: 12px;
              font-weight: 600; text-transform: capitalize; }
      .line { height: 36px; border-bottom: 1px solid #cbd5e1; }
      .foot { position: absolute; left: 56px; right: 56px; bottom: 28px; padding-top: 8px; border-top: 1px solid #cbd5e1;
              color: #64748b; font-size: 12px; text-align: right; }
    </style></head><body>${pages.join("")}</body></html>`;
  }

  async function clipsOf(game) {
    const clips = [];
    for (const path of await listJson("playlists")) {
      try {
        const playlist = await readJson(path);
        for (const clip of playlist.clips || [])
          if (clip.game === game.id) clips.push({ ...clip, playlist: playlist.name || path });
      } catch (e) {
        // A playlist that cannot be read adds no clips.
      }
    }
    return clips;
  }

  button.addEventListener("click", async () => {
    const gamePath = pick.value;
    if (!gamePath) return;
    button.disabled = true;
    say("Exporting…", false);
    try {
      const game = await readJson(gamePath);
      const out = "exports/" + gamePath.slice("games/".length, -".json".length) + "-report.pdf";
      const html = reportHtml(game, await clipsOf(game), timelineImage(game));
      await call({ op: "pdf", path: out, html, width: PAGE_W, height: PAGE_H });
      say("Saved " + out, false);
      setStatus("Report saved to " + out);
      refresh(); // the library list and its summary now hold exports/
      refreshSummary();
      await call({ op: "reveal", path: out });
    } catch (e) {
      say("", false);
      showError("Could not export the report", e);
    } finally {
      button.disabled = false;
    }
  });

  loadGames();
})();
