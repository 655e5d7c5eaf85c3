// The fleet's page: a snapshot of /api/fleet, then the changes of /events, each a station's
// whole panel (or the broker's connection), taken once by its number. The browser's
// EventSource reconnects by itself and resumes with Last-Event-ID.
"use strict";

const Words = {
  waiting: "Waiting", listening: "Listening", flashing: "Flashing", confirmed: "Confirmed",
  failed: "Failed", declined: "Declined", held: "Held", missing: "Not there",
  "set-aside": "Set aside",
};

let fleet = null;    // the snapshot, with the changes since
let source = null;
let retryTimer = null;

function $(id) { return document.getElementById(id); }

function clock(time) {
  const date = new Date(time);
  return isNaN(date) ? "" : date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit",
    second: "2-digit" });
}

function day(time) {
  const date = new Date(time);
  if (isNaN(date)) return "";
  const today = new Date().toDateString() === date.toDateString();
  return today ? clock(time) : date.toLocaleDateString() + " " + clock(time);
}

function totalsOf(panel) {
  const state = panel.state || {};
  return state.totals || { confirmed: 0, failed: 0, declined: 0, running_seconds: 0 };
}

function drawPanel(panel) {
  let element = document.querySelector(`.panel[data-station="${CSS.escape(panel.station)}"]`);
  if (panel.gone) {
    if (element) element.remove();
    return;
  }
  if (!element) {
    element = $("panel").content.firstElementChild.cloneNode(true);
    element.dataset.station = panel.station;
    element.querySelector(".station").textContent = panel.station;
    // In the order of their names.
    const after = [...$("panels").children].find((p) => p.dataset.station > panel.station);
    $("panels").insertBefore(element, after || null);
  }
  const online = panel.online === true;
  element.dataset.online = String(online);
  element.querySelector("use").setAttribute("href", online ? "#symbol-confirmed" : "#symbol-offline");
  element.querySelector(".word").textContent = online ? "Online" : "Offline";
  const state = panel.state || {};
  const run = state.run || {};
  const setup = element.querySelector(".setup");
  if (run.recipe && run.recipe.name) {
    setup.querySelector(".label").textContent = "Recipe";
    setup.querySelector(".name").textContent = run.recipe.name;
    setup.querySelector(".hash").textContent = String(run.recipe.fingerprint || "").slice(0, 12);
  } else {
    setup.querySelector(".label").textContent = "Image";
    setup.querySelector(".name").textContent = run.image ? run.image.split(/[\\/]/).pop() : "…";
    setup.querySelector(".hash").textContent = run.image_sha256 ? run.image_sha256.slice(0, 12) : "";
  }
  const differs = element.querySelector(".recipe-differs");
  differs.hidden = !panel.recipe_differs;
  differs.textContent = panel.recipe_differs ?
    "Recipe \"" + run.recipe.name + "\" is set up otherwise on another station" : "";
  const totals = totalsOf(panel);
  element.querySelector(".confirmed-count").textContent = totals.confirmed || 0;
  element.querySelector(".failed-count").textContent = totals.failed || 0;
  element.querySelector(".declined-count").textContent = totals.declined || 0;
  element.querySelector(".per-hour").textContent = totals.running_seconds >= 60 ?
    String(Math.round(totals.boards_per_hour || 0)) : "–";
  let since = "";
  if (online) {
    since = "Online since " + day(panel.since) + (run.host ? " · on " + run.host : "");
  } else if (panel.since) {
    since = "Offline since " + day(panel.since);
  } else if (panel.last_online) {
    since = "Offline; last connected " + day(panel.last_online);
  } else {
    since = "Offline";
  }
  element.querySelector(".since").textContent = since;
  const minis = element.querySelector(".minis");
  minis.replaceChildren();
  for (const tile of state.ports || []) {
    const mini = document.createElement("li");
    mini.className = "mini";
    mini.dataset.state = tile.state;
    const port = document.createElement("span");
    port.className = "port";
    port.textContent = String(tile.port).split(/[\\/]/).pop();
    port.title = tile.port;
    const word = document.createElement("span");
    word.className = "state";
    word.innerHTML = '<svg class="symbol" aria-hidden="true"><use></use></svg>';
    word.querySelector("use").setAttribute("href", "#symbol-" + tile.state);
    let text = Words[tile.state] || tile.state;
    if (tile.state === "flashing" && tile.image_size > 0)
      text += " " + Math.floor((tile.bytes_sent || 0) * 100 / tile.image_size) + " %";
    word.append(text);
    mini.append(port, word);
    minis.append(mini);
  }
}

function drawConflicts() {
  const box = $("conflicts");
  box.replaceChildren();
  for (const conflict of fleet.conflicts || []) {
    const p = document.createElement("p");
    const ways = conflict.fingerprints.map((f) => f.fingerprint.slice(0, 12) + " on " +
      f.stations.join(", "));
    p.textContent = "The line runs recipe \"" + conflict.recipe + "\" set up " +
      conflict.fingerprints.length + " ways: " + ways.join("; ");
    box.append(p);
  }
  // Stations whose serial numbers' ranges share numbers, which they give twice unless they
  // draw them from one ledger.
  for (const overlap of fleet.overlaps || []) {
    const p = document.createElement("p");
    const ranges = overlap.serials.map((r) => r.first + "-" + r.last +
      (r.step > 1 ? "/" + r.step : ""));
    p.textContent = "Stations " + overlap.stations.join(" and ") + " give serial numbers from " +
      "overlapping ranges (" + ranges.join(", ") + "): each number goes to one board only if " +
      "they share one ledger";
    box.append(p);
  }
}

function drawTotals() {
  const totals = { confirmed: 0, failed: 0, declined: 0 };
  let online = 0;
  for (const panel of fleet.stations) {
    const t = totalsOf(panel);
    for (const k in totals) totals[k] += t[k] || 0;
    if (panel.online) online++;
  }
  $("total-online").textContent = online + " of " + fleet.stations.length;
  $("total-confirmed").textContent = totals.confirmed;
  $("total-failed").textContent = totals.failed;
  $("total-declined").textContent = totals.declined;
  $("no-stations").hidden = fleet.stations.length > 0;
  document.body.dataset.stations = String(fleet.stations.length);
  document.body.dataset.online = String(online);
  document.body.dataset.offline = String(fleet.stations.length - online);
  document.body.dataset.seq = String(fleet.seq);
}

function drawBroker() {
  $("prefix").textContent = fleet.prefix;
  $("broker").textContent = "on " + fleet.broker.url;
  if (fleet.broker.connected) setConnection("live", "");
  else setConnection("lost", "The broker " + fleet.broker.url + " is not reachable since " +
    day(fleet.broker.since) + ": the panels show what it said last. Trying again…");
}

function setConnection(connection, text) {
  document.body.dataset.connection = connection;
  $("banner").hidden = !text;
  $("banner").textContent = text || "";
}

function drawAll() {
  $("panels").replaceChildren();
  for (const panel of fleet.stations) drawPanel(panel);
  drawConflicts();
  drawTotals();
  drawBroker();
}

function onEvent(message) {
  const e = JSON.parse(message.data);
  if (e.seq <= fleet.seq) return;
  fleet.seq = e.seq;
  if (e.event === "broker") {
    fleet.broker.connected = e.connected;
    fleet.broker.since = e.since;
    drawBroker();
  } else if (e.event === "station") {
    const panel = e.station;
    const at = fleet.stations.findIndex((p) => p.station === panel.station);
    if (panel.gone) {
      if (at >= 0) fleet.stations.splice(at, 1);
    } else if (at >= 0) {
      fleet.stations[at] = panel;
    } else {
      fleet.stations.push(panel);
    }
    fleet.conflicts = e.conflicts;
    fleet.overlaps = e.overlaps;
    // A recipe set up two ways flags every station that runs it: those redrawn too.
    for (const p of fleet.stations) {
      if (p.station === panel.station) continue;
      const name = p.state && p.state.run && p.state.run.recipe && p.state.run.recipe.name;
      const differs = !!name && fleet.conflicts.some((c) => c.recipe === name);
      if (differs !== !!p.recipe_differs) {
        p.recipe_differs = differs;
        drawPanel(p);
      }
    }
    drawPanel(panel);
    drawConflicts();
  }
  drawTotals();
}

function follow() {
  source = new EventSource("events?after=" + fleet.seq);
  source.onmessage = onEvent;
  source.addEventListener("gap", () => start());
  source.addEventListener("reset", () => start());
  source.onopen = () => drawBroker();
  source.onerror = () => {
    setConnection("lost", "Lost the fleet's page at " + clock(Date.now()) + ". Trying again…");
    if (source.readyState === EventSource.CLOSED) {
      source.close();
      clearTimeout(retryTimer);
      retryTimer = setTimeout(start, 3000);
    }
  };
}

async function start() {
  if (source) source.close();
  clearTimeout(retryTimer);
  try {
    const response = await fetch("api/fleet", { cache: "no-store" });
    if (!response.ok) throw new Error(response.statusText);
    fleet = await response.json();
  } catch (error) {
    setConnection("lost", "Cannot reach the fleet's page. Trying again…");
    retryTimer = setTimeout(start, 3000);
    return;
  }
  drawAll();
  follow();
}

start();
