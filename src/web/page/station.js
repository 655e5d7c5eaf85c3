// The station's page. The station folds its events into tiles (src/web/StationState.cpp); the
// page draws them: /api/state/events gives the whole snapshot when it connects, then what
// changed, and a heartbeat while nothing does. The page holds one connection at a time, sees a
// stream that stalls, breaks or is refused, says so with the moment the trouble began, and
// connects again by itself.
"use strict";

// ---- The tiles' states: one row each --------------------------------------------------------
// word: the tile's big word; symbol: its drawing, in a box of 24 × 24; paper, ink and edge: its
// colours and border; text(tile, id): what it says under the word, and what to do.
const States = {
  waiting: {
    word: "Waiting", symbol: '<circle cx="12" cy="12" r="8.5" stroke-dasharray="3 3"/>',
    paper: "#f3f4f6", ink: "#14181f", edge: "dashed #9aa3ad",
    text: (t) => ({ detail: t.present === false ? "Unplugged: waiting for it to come back" :
      (t.reason ? sentence(t.reason) : "Opening the port") }),
  },
  listening: {
    word: "Listening", symbol: '<path d="M8.5 8.5a5 5 0 0 0 0 7M15.5 8.5a5 5 0 0 1 0 7M5.5 ' +
      '5.5a9.2 9.2 0 0 0 0 13M18.5 5.5a9.2 9.2 0 0 1 0 13"/><circle cx="12" cy="12" r="1.2"/>',
    paper: "#dfe3e8", ink: "#14181f", edge: "solid #9aa3ad",
    text: () => ({ detail: "For a bootloader to announce itself" }),
  },
  flashing: {
    word: "Flashing", symbol: '<path d="M12 3v13M6.5 10.5L12 16l5.5-5.5M5 21h14"/>',
    paper: "#1d5bbf", ink: "#ffffff", edge: "solid transparent",
    text: (t, id) => ({ detail: id ? "Device " + id : "Reading the device" }),
  },
  confirmed: {
    word: "Confirmed", symbol: '<path d="M4 12.5l5 5L20 6.5"/>',
    paper: "#17753a", ink: "#ffffff", edge: "solid transparent",
    text: (t, id) => ({ detail: (id ? id + " in " : "In ") + seconds(t.seconds || 0) +
      ("serial" in t ? ", serial " + t.serial : "") }),
  },
  failed: {
    word: "Failed", symbol: '<path d="M6 6l12 12M18 6L6 18"/>',
    paper: "#b42318", ink: "#ffffff", edge: "solid transparent",
    text: (t, id) => {
      const [why, what] = Failures[t.outcome] || Failures.failed;
      const tried = t.attempt > 1 ? " (try " + t.attempt + ")" : "";
      const detail = (t.message ? why + ": " + t.message : why) + tried;
      return { detail: id ? id + ": " + detail : detail, hint: sentence(t.hint || what) };
    },
  },
  declined: {
    word: "Declined", symbol: '<circle cx="12" cy="12" r="8.5"/><path d="M6 18L18 6"/>',
    paper: "#f0b400", ink: "#14181f", edge: "solid transparent",
    text: (t, id) => ({
      detail: (id ? id + ": " : "") +
        (Declines[t.reason_kind] || "Declined: " + (t.reason_kind || "not flashed")),
      hint: sentence(t.reason || ""),
    }),
  },
  missing: {
    word: "Not there", symbol: '<rect x="4.5" y="7.5" width="15" height="9" rx="1.5" ' +
      'stroke-dasharray="2.5 2.5"/><path d="M12 10.2v2.6M12 14.6v.2"/>',
    paper: "#fbe7d3", ink: "#14181f", edge: "dashed #b4641e",
    text: (t) => ({
      detail: "Waiting for it to appear" + (t.reason ? ": " + t.reason : ""),
      hint: "Plug the adapter in, or check the port's name: the station opens it when it appears.",
    }),
  },
  "set-aside": {
    word: "Set aside", symbol: '<rect x="4.5" y="4.5" width="15" height="15" rx="1.5"/>' +
      '<path d="M9 12h6"/>',
    paper: "#5b2a0e", ink: "#ffffff", edge: "solid transparent",
    text: (t, id) => ({
      detail: (id ? id + ": " : "") + "Failed " + (t.failures || "too many") + " times in a row",
      hint: "Take the board off the line: the station flashes the next board in its place.",
    }),
  },
  held: {
    word: "Held", symbol: '<rect x="5" y="11" width="14" height="9" rx="1.5"/>' +
      '<path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
    paper: "#6b3fa0", ink: "#ffffff", edge: "solid transparent",
    text: (t) => ({
      detail: sentence(t.holder || t.reason || "another program has the port"),
      hint: "Close that program: the station takes the port once it is free.",
    }),
  },
};

// A port that was not flashing when the station stopped: it is listened on no more.
const Stopped = {
  word: "Stopped", symbol: '<rect x="6.5" y="6.5" width="11" height="11" rx="1"/>',
  paper: "#f3f4f6", ink: "#14181f", edge: "solid #9aa3ad",
};

// A state this page does not know yet (a newer station's): its name, drawn plainly.
function rowOf(state) {
  return States[state] || { ...States.waiting, word: sentence(String(state)), text: () => ({}) };
}

// Why a board failed, and what the operator can do, where no port error says so.
const Failures = {
  "no-announcement": ["No bootloader announced itself in time",
    "Check the board's power and cable, then plug it in again."],
  "no-ready": ["The device stopped answering", "Plug the board in again to flash it once more."],
  "writing-error": ["The device reported a writing error",
    "Plug the board in again; if it fails again, check that the image is for this board."],
  "no-confirmation": ["No confirmation after the last block",
    "Plug the board in again to flash it once more."],
  "image-unreadable": ["The station cannot read the image", "Check the image file on the station."],
  "port-error": ["The port failed", ""],
  "interrupted": ["Interrupted: the station was stopped", "Flash the board again."],
  "failed": ["An unexpected error ended the upload", "Flash the board again."],
};

const Declines = {
  "flashed-already": "Flashed already in this run",
  "not-for-this-board": "The image is not for this board",
  "serials-used-up": "No serial number left for this board",
};

// How long the page waits for the station: three heartbeats, then it takes it as not answering.
const MissedHeartbeats = 3;
const FirstHeartbeatMs = 5000; // until the station has said its own
const StoppedRetryMs = 10000;  // looking for a station started again, after it stopped
const RetryMs = [1000, 2000, 3000, 5000]; // after each failed try in turn; then the last

let view = null;        // the station's state as last heard: /api/state's document
let clockOffset = 0;    // the browser's clock minus the station's, in ms
let heartbeatMs = FirstHeartbeatMs;
// The connection: the try under way (its AbortController), the timers, and the trouble: what
// is wrong ("lost", "stalled", "busy", "unreachable") and since when, on the station's clock.
const link = { attempt: null, retry: null, watchdog: null, failures: 0, trouble: null,
  heard: 0 };
const counters = { duplicates: 0, reconnects: 0, attempts: 0 };

function $(id) { return document.getElementById(id); }

// The text with a capital first letter: the station's reasons are written to follow others.
function sentence(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function seconds(value) {
  return value < 10 ? value.toFixed(1) + " s" : Math.round(value) + " s";
}

function duration(totalSeconds) {
  const minutes = Math.floor(totalSeconds / 60);
  if (minutes < 1) return Math.floor(totalSeconds) + " s";
  if (minutes < 60) return minutes + " min";
  return Math.floor(minutes / 60) + " h " + (minutes % 60) + " min";
}

function clock(time) {
  const date = new Date(time);
  return isNaN(date) ? "" : date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit",
    second: "2-digit" });
}

function stationNow() { return Date.now() - clockOffset; }

// ---- Drawing --------------------------------------------------------------------------------

// The port's name, which may break after "/", "-" and "_" only: by-id names are long.
function drawName(element, text) {
  element.replaceChildren();
  for (const part of text.split(/(?<=[/\\_-])/)) {
    element.append(part);
    element.append(document.createElement("wbr"));
  }
}

function tileElement(port) {
  let element = document.querySelector(`.tile[data-port="${CSS.escape(port)}"]`);
  if (!element) {
    element = $("tile").content.firstElementChild.cloneNode(true);
    element.dataset.port = port;
    // The port's own name stands out; the folder it is in, a long one often, is smaller.
    const [, folder, leaf] = /^(.*[\\/])?([^\\/]*)$/.exec(port);
    drawName(element.querySelector(".folder"), folder || "");
    drawName(element.querySelector(".leaf"), leaf);
    $("tiles").append(element);
  }
  return element;
}

function drawTile(tile) {
  const element = tileElement(tile.port);
  const finished = Boolean(view.run.finished);
  const trouble = finished ? null : link.trouble;
  const idle = finished && ["waiting", "listening", "flashing"].includes(tile.state);
  const row = idle ? Stopped : rowOf(tile.state);
  const id = tile.device_id || "";
  let { detail = "", hint = "" } = idle ? { detail: "The station stopped" } : row.text(tile, id);
  let next = "";
  if (finished) {
    if (!idle) next = "The station stopped";
  } else if (trouble) {
    next = "As it was at " + clock(link.heard || trouble.since);
  } else if (["confirmed", "failed", "declined"].includes(tile.state) && tile.present !== false) {
    next = tile.listening ? "Listening for the next board" : "";
  }
  element.dataset.state = tile.state;
  element.dataset.present = String(finished || tile.present !== false);
  element.dataset.stale = String(Boolean(trouble));
  element.style.setProperty("--paper", row.paper);
  element.style.setProperty("--ink", row.ink);
  element.style.setProperty("--edge", row.edge);
  const symbol = element.querySelector(".symbol");
  if (symbol.dataset.drawn !== row.word) {
    symbol.innerHTML = row.symbol;
    symbol.dataset.drawn = row.word;
  }
  const progress = element.querySelector(".progress");
  progress.hidden = tile.state !== "flashing" || idle;
  if (!progress.hidden) {
    const size = tile.image_size || 0, sent = tile.bytes_sent || 0;
    const percent = size > 0 ? Math.floor(sent * 100 / size) : 0;
    element.querySelector(".fill").style.width = percent + "%";
    element.querySelector(".percent").textContent = percent + " %";
    // How long is left, while the station is heard: an estimate that is not stale.
    const elapsed = (Date.parse(tile.progress_time) - Date.parse(tile.flash_started)) / 1000;
    element.querySelector(".left").textContent =
      !trouble && sent > 0 && elapsed > 0 && size > sent ?
        " · about " + duration(Math.ceil((size - sent) * elapsed / sent)) + " left" : "";
  }
  element.querySelector(".word").textContent = row.word;
  element.querySelector(".detail").textContent = detail;
  element.querySelector(".hint").textContent = hint;
  element.querySelector(".next").textContent = next;
}

function drawRun() {
  const run = view.run;
  if (run.recipe && run.recipe.name) {
    $("image-label").textContent = "Recipe";
    $("image-name").textContent = run.recipe.name;
    $("image-hash").textContent = String(run.recipe.fingerprint || "").slice(0, 12);
  } else {
    $("image-label").textContent = "Image";
    // Its file's name; the path as given shows on hovering.
    $("image-name").textContent = run.image ? run.image.split(/[\\/]/).pop() : "…";
    $("image-name").title = run.image || "";
    $("image-hash").textContent = run.image_sha256 ? run.image_sha256.slice(0, 12) : "";
  }
  $("host").textContent = run.host ? "on " + run.host : "";
  $("total-confirmed").textContent = view.totals.confirmed;
  $("total-failed").textContent = view.totals.failed;
  $("total-declined").textContent = view.totals.declined;
  drawClock();
  $("no-ports").hidden = view.ports.length > 0;
}

// What moves with time alone: boards per hour, how long the station has run; both stand still
// once it stopped, or while it is not heard.
function drawClock() {
  if (!view) return;
  const started = Date.parse(view.run.started || "");
  if (isNaN(started)) return;
  const end = view.run.finished ? Date.parse(view.run.finished.time) :
    (link.trouble ? link.trouble.since : stationNow());
  const running = Math.max(0, (end - started) / 1000);
  $("boards-per-hour").textContent = running >= 60 ?
    String(Math.round(view.totals.confirmed * 3600 / running)) : "–";
  $("running-since").textContent = clock(started) + " (" + duration(running) + ")";
}

function drawConnection() {
  const finished = view && view.run.finished;
  const trouble = link.trouble;
  let connection = "live", text = "";
  if (finished) {
    connection = "stopped";
    text = "The station stopped at " + clock(finished.time) + ": " + finished.confirmed +
      " confirmed, " + finished.failed + " failed, " + (finished.declined || 0) + " declined.";
  } else if (trouble && trouble.kind === "busy") {
    connection = "busy";
    const most = view && view.page ? " (its page takes " + view.page.max_clients + " at once)" : "";
    text = "The station has too many viewers" + most + ". This page tries again by itself in " +
      Math.round(trouble.retryMs / 1000) + " s.";
  } else if (trouble && !view) {
    connection = "lost";
    text = "Cannot reach the station. Trying again…";
  } else if (trouble && trouble.kind === "stalled") {
    connection = "stalled";
    text = "The station is not answering since " + clock(trouble.since) +
      ": it is stuck, or the network to it is. Trying again…";
  } else if (trouble) {
    connection = "lost";
    text = "Lost the station at " + clock(trouble.since) +
      ": it has stopped, or the network to it is down. Trying again…";
  } else if (!view) {
    connection = "connecting";
  } else if (view.totals.stopping) {
    text = "The station is stopping: the uploads under way finish first.";
  }
  document.body.dataset.connection = connection;
  document.body.dataset.troubleSince = trouble ? new Date(trouble.since).toISOString() : "";
  const banner = $("banner");
  banner.hidden = !text;
  banner.textContent = text;
}

function drawCounters() {
  document.body.dataset.seq = view ? String(view.seq) : "0";
  document.body.dataset.duplicates = String(counters.duplicates);
  document.body.dataset.reconnects = String(counters.reconnects);
  document.body.dataset.attempts = String(counters.attempts);
}

function drawAll() {
  drawConnection();
  if (view) {
    // In the station's order; a tile of a port no longer shown goes.
    const ports = new Set(view.ports.map((t) => t.port));
    for (const element of [...$("tiles").children])
      if (!ports.has(element.dataset.port)) element.remove();
    for (const tile of view.ports) drawTile(tile);
    $("tiles").append(...view.ports.map((t) => tileElement(t.port)));
    drawRun();
  }
  drawCounters();
}

// ---- What the station says ------------------------------------------------------------------

// One message of the stream into the view: "state" replaces it, "change" goes on from it once,
// by its number, "heartbeat" only says the station is there.
function take(name, data) {
  if (name === "state") {
    view = data;
    heartbeatMs = (data.page && data.page.heartbeat_seconds * 1000) || FirstHeartbeatMs;
    clockOffset = Date.now() - Date.parse(data.now);
    if (link.trouble) counters.reconnects++;
    link.trouble = null;
    link.failures = 0;
    drawAll();
    return;
  }
  if (name !== "change" || !view) return;
  if (data.seq <= view.seq) {
    counters.duplicates++;
    drawCounters();
    return;
  }
  view.seq = data.seq;
  view.now = data.now;
  if (data.run) view.run = data.run;
  if (data.totals) view.totals = data.totals;
  for (const tile of data.ports) {
    const at = view.ports.findIndex((t) => t.port === tile.port);
    if (at >= 0) view.ports[at] = tile;
    else view.ports.push(tile);
  }
  if (data.order) {
    const tiles = new Map(view.ports.map((t) => [t.port, t]));
    view.ports = data.order.map((port) => tiles.get(port)).filter(Boolean);
    drawAll();
    return;
  }
  for (const tile of data.ports) drawTile(tile);
  drawRun();
  drawConnection();
  drawCounters();
}

// ---- The connection -------------------------------------------------------------------------

// Something is wrong since since (the station's clock, in ms); the moment it began stays while
// it lasts, whatever it turns into.
function troubled(kind, since, retryMs) {
  link.trouble = { kind, since: link.trouble ? link.trouble.since : since, retryMs };
  drawAll();
}

function retryIn(ms) {
  clearTimeout(link.retry);
  link.retry = setTimeout(connect, ms);
}

function nextRetryMs() {
  return RetryMs[Math.min(link.failures++, RetryMs.length - 1)];
}

// No word from the station for three heartbeats: it is taken as not answering since the last
// one, and asked again.
function watch(attempt) {
  clearTimeout(link.watchdog);
  link.watchdog = setTimeout(() => {
    if (attempt !== link.attempt) return;
    attempt.abort();
    link.attempt = null;
    if (view && view.run.finished) {
      retryIn(StoppedRetryMs);
      return;
    }
    troubled("stalled", link.heard || stationNow(), 0);
    connect();
  }, MissedHeartbeats * heartbeatMs);
}

// The try ended: the station closed the stream, refused it, or the network broke it.
function ended(attempt) {
  if (attempt !== link.attempt) return;
  clearTimeout(link.watchdog);
  link.attempt = null;
  if (view && view.run.finished) {
    // It said goodbye: nothing more comes from this run. A station started again is picked up.
    drawAll();
    retryIn(StoppedRetryMs);
    return;
  }
  troubled(view ? "lost" : "unreachable", stationNow(), 0);
  retryIn(nextRetryMs());
}

function busy(attempt, response) {
  if (attempt !== link.attempt) return;
  clearTimeout(link.watchdog);
  link.attempt = null;
  const after = Number(response.headers.get("Retry-After"));
  const ms = after > 0 ? after * 1000 : RetryMs[RetryMs.length - 1];
  troubled("busy", stationNow(), ms);
  retryIn(ms);
}

// Reads the stream's messages as they come and hands each to take, while it is the one.
async function read(attempt, body) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  let text = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done || attempt !== link.attempt) return;
    text += decoder.decode(value, { stream: true }).replace(/\r\n?/g, "\n");
    let end;
    while ((end = text.indexOf("\n\n")) >= 0) {
      const block = text.slice(0, end);
      text = text.slice(end + 2);
      let name = "message", data = "";
      for (const line of block.split("\n")) {
        const colon = line.indexOf(":");
        if (colon === 0) continue; // a comment
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
        if (field === "event") name = value;
        else if (field === "data") data += (data ? "\n" : "") + value;
      }
      if (!data) continue;
      const message = JSON.parse(data);
      link.heard = Date.parse(message.now) || link.heard;
      watch(attempt);
      take(name, message);
    }
  }
}

function connect() {
  clearTimeout(link.retry);
  if (link.attempt) link.attempt.abort();
  const attempt = new AbortController();
  link.attempt = attempt;
  counters.attempts++;
  drawCounters();
  watch(attempt);
  fetch("api/state/events", { cache: "no-store", signal: attempt.signal,
    headers: { Accept: "text/event-stream" } })
    .then(async (response) => {
      if (attempt !== link.attempt) return;
      if (response.status === 503) {
        busy(attempt, response);
        return;
      }
      if (!response.ok || !response.body) throw new Error(response.statusText);
      await read(attempt, response.body);
      ended(attempt);
    })
    .catch(() => ended(attempt));
}

setInterval(drawClock, 5000);
connect();
