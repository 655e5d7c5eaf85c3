// The station's page: a snapshot of /api/state, then the events of /events folded into it by the
// same rules as the station's own fold (src/web/StationState.cpp), one tile per port. The
// browser's EventSource reconnects by itself and resumes with Last-Event-ID; the page takes each
// event once, by its number.
"use strict";

const SessionFields = ["device_id", "serial", "outcome", "exit_status", "seconds", "reason_kind", "reason",
  "message", "hint", "holder", "error_kind", "bytes_sent", "image_size", "flash_started",
  "progress_time"];

const Words = {
  waiting: "Waiting", listening: "Listening", flashing: "Flashing", confirmed: "Confirmed",
  failed: "Failed", declined: "Declined", held: "Held",
};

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

let state = null;      // the snapshot, with the events since folded in
let source = null;     // the EventSource
let clockOffset = 0;   // the browser's clock minus the station's, in ms
let retryTimer = null;
const counters = { gaps: 0, duplicates: 0, reconnects: 0 };

function $(id) { return document.getElementById(id); }

function copy(to, from, field, as) {
  if (field in from) to[as || field] = from[field];
}

function stateOfOutcome(outcome) {
  if (outcome === "confirmed" || outcome === "record-only") return "confirmed";
  if (outcome === "declined") return "declined";
  return "failed";
}

function tileOf(port) {
  let tile = state.ports.find((t) => t.port === port);
  if (!tile) {
    tile = { port, state: "waiting", present: true, listening: false };
    state.ports.push(tile);
  }
  return tile;
}

// One event into the state: the same rules as TStationState::Fold.
function fold(e) {
  const event = e.event;
  if (event === "run-started") {
    state.run = { started: e.time || "" };
    for (const f of ["mode", "host", "ports", "baud", "image", "image_size", "image_padding",
      "image_sha256", "recipe"]) copy(state.run, e, f);
    return null;
  }
  if (event === "tally") {
    for (const f of ["ports", "uploading", "confirmed", "failed", "declined", "stopping"])
      copy(state.totals, e, f);
    return null;
  }
  if (event === "run-finished") {
    const finished = { time: e.time || "" };
    for (const f of ["exit_status", "confirmed", "failed", "declined"]) copy(finished, e, f);
    state.run.finished = finished;
    return null;
  }
  if (typeof e.port !== "string") return null;
  const known = ["port-watched", "port-gone", "listening", "port-opened", "announced", "record",
    "progress", "outcome", "port-error", "port-skipped"];
  if (!known.includes(event)) return null;
  if (event === "port-skipped" &&
    !["held", "refused", "listening-failed"].includes(e.reason_kind)) return null;

  const tile = tileOf(e.port);
  const was = tile.state;
  const time = e.time || "";
  const startFlashing = () => {
    if (was === "flashing") return;
    for (const f of SessionFields) delete tile[f];
    tile.state = "flashing";
    tile.listening = false;
    tile.flash_started = time;
    tile.bytes_sent = 0;
    if ("image_size" in state.run) tile.image_size = state.run.image_size;
  };
  switch (event) {
    case "port-watched":
      tile.present = true;
      break;
    case "port-gone":
      tile.present = false;
      tile.listening = false;
      if (["listening", "flashing", "held"].includes(was)) tile.state = "waiting";
      break;
    case "listening":
      tile.present = true;
      tile.listening = true;
      if (was === "waiting" || was === "held") {
        tile.state = "listening";
        delete tile.reason;
        delete tile.holder;
      }
      break;
    case "port-opened":
    case "announced":
      startFlashing();
      break;
    case "record":
      startFlashing();
      copy(tile, e, "id", "device_id");
      break;
    case "progress":
      startFlashing();
      copy(tile, e, "bytes_sent");
      copy(tile, e, "image_size");
      tile.progress_time = time;
      break;
    case "port-error":
      startFlashing();
      copy(tile, e, "message");
      copy(tile, e, "hint");
      copy(tile, e, "holder");
      copy(tile, e, "kind", "error_kind");
      break;
    case "outcome":
      startFlashing();
      tile.state = stateOfOutcome(e.outcome || "");
      tile.listening = false;
      for (const f of ["outcome", "exit_status", "seconds", "bytes_sent", "reason_kind", "reason"])
        copy(tile, e, f);
      copy(tile, e, "device_id");
      copy(tile, e, "serial");
      break;
    case "port-skipped":
      if (was === "flashing") return tile;
      tile.state = e.reason_kind === "held" ? "held" : "waiting";
      tile.listening = false;
      copy(tile, e, "reason");
      copy(tile, e, "holder");
      break;
  }
  tile.changed = time;
  return tile;
}

// ---- Drawing --------------------------------------------------------------------------------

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

function drawTile(tile) {
  let element = document.querySelector(`.tile[data-port="${CSS.escape(tile.port)}"]`);
  if (!element) {
    element = $("tile").content.firstElementChild.cloneNode(true);
    element.dataset.port = tile.port;
    // The port's own name stands out; the folder it is in, a long one often, is smaller.
    const [, folder, leaf] = /^(.*[\\/])?([^\\/]*)$/.exec(tile.port);
    element.querySelector(".folder").textContent = folder || "";
    element.querySelector(".leaf").textContent = leaf;
    $("tiles").append(element);
  }
  element.dataset.state = tile.state;
  element.dataset.present = String(tile.present !== false);
  element.querySelector("use").setAttribute("href", "#symbol-" + tile.state);
  const progress = element.querySelector(".progress");
  let word = Words[tile.state] || tile.state;
  let detail = "", hint = "", next = "";
  const id = tile.device_id ? tile.device_id : "";
  switch (tile.state) {
    case "waiting":
      detail = tile.present === false ? "Unplugged: waiting for it to come back" :
        (tile.reason ? sentence(tile.reason) : "Opening the port");
      break;
    case "listening":
      detail = "For a bootloader to announce itself";
      break;
    case "flashing":
      detail = id ? "Device " + id : "Reading the device";
      break;
    case "confirmed":
      detail = (id ? id + " in " : "In ") + seconds(tile.seconds || 0);
      if ("serial" in tile) detail += ", serial " + tile.serial;
      break;
    case "failed": {
      const [why, what] = Failures[tile.outcome] || Failures.failed;
      detail = tile.message ? why + ": " + tile.message : why;
      hint = tile.hint || what;
      if (id) detail = id + ": " + detail;
      break;
    }
    case "declined":
      detail = (id ? id + ": " : "") +
        (Declines[tile.reason_kind] || "Declined: " + (tile.reason_kind || "not flashed"));
      hint = sentence(tile.reason || "");
      break;
    case "held":
      detail = sentence(tile.holder || tile.reason || "another program has the port");
      hint = "Close that program: the station takes the port once it is free.";
      break;
  }
  if (["confirmed", "failed", "declined"].includes(tile.state) && tile.present !== false)
    next = tile.listening ? "Listening for the next board" : "";
  progress.hidden = tile.state !== "flashing";
  if (tile.state === "flashing") {
    const size = tile.image_size || 0, sent = tile.bytes_sent || 0;
    const percent = size > 0 ? Math.floor(sent * 100 / size) : 0;
    word = "Flashing";
    element.querySelector(".fill").style.width = percent + "%";
    element.querySelector(".percent").textContent = percent + " %";
    const elapsed = (Date.parse(tile.progress_time) - Date.parse(tile.flash_started)) / 1000;
    element.querySelector(".left").textContent = sent > 0 && elapsed > 0 && size > sent ?
      " · about " + duration(Math.ceil((size - sent) * elapsed / sent)) + " left" : "";
  }
  element.querySelector(".word").textContent = word;
  element.querySelector(".detail").textContent = detail;
  element.querySelector(".hint").textContent = hint;
  element.querySelector(".next").textContent = next;
}

function drawRun() {
  const run = state.run;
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
  $("total-confirmed").textContent = state.totals.confirmed;
  $("total-failed").textContent = state.totals.failed;
  $("total-declined").textContent = state.totals.declined;
  drawClock();
  $("no-ports").hidden = state.ports.length > 0;
}

// What moves with time alone: boards per hour, how long the station has run.
function drawClock() {
  const started = Date.parse(state.run.started || "");
  if (isNaN(started)) return;
  const end = state.run.finished ? Date.parse(state.run.finished.time) : stationNow();
  const running = Math.max(0, (end - started) / 1000);
  $("boards-per-hour").textContent = running >= 60 ?
    String(Math.round(state.totals.confirmed * 3600 / running)) : "–";
  $("running-since").textContent = clock(started) + " (" + duration(running) + ")";
}

function setConnection(connection, text) {
  document.body.dataset.connection = connection;
  const banner = $("banner");
  banner.hidden = !text;
  banner.textContent = text || "";
}

function drawConnection() {
  const finished = state && state.run.finished;
  if (finished) {
    setConnection("stopped", "The station stopped at " + clock(finished.time) + ": " +
      finished.confirmed + " confirmed, " + finished.failed + " failed, " +
      (finished.declined || 0) + " declined.");
  } else if (state && state.totals.stopping) {
    setConnection("live", "The station is stopping: the uploads under way finish first.");
  } else {
    setConnection("live", "");
  }
}

function drawCounters() {
  document.body.dataset.seq = String(state.seq);
  document.body.dataset.gaps = String(counters.gaps);
  document.body.dataset.duplicates = String(counters.duplicates);
  document.body.dataset.reconnects = String(counters.reconnects);
}

function drawAll() {
  $("tiles").replaceChildren();
  for (const tile of state.ports) drawTile(tile);
  drawRun();
  drawConnection();
  drawCounters();
}

// ---- The station's events -------------------------------------------------------------------

function onEvent(message) {
  const e = JSON.parse(message.data);
  if (e.seq <= state.seq) {
    counters.duplicates++;
    drawCounters();
    return;
  }
  if (e.seq !== state.seq + 1) counters.gaps++;
  const tile = fold(e);
  state.seq = e.seq;
  if (tile) drawTile(tile);
  drawRun();
  if (["run-finished", "tally"].includes(e.event)) drawConnection();
  drawCounters();
}

function lost() {
  if (state && state.run.finished) {
    // It said goodbye: nothing more comes from this run. A station started again is picked up.
    source.close();
    drawConnection();
    clearTimeout(retryTimer);
    retryTimer = setTimeout(start, 10000);
    return;
  }
  setConnection("lost", "Lost the station at " + clock(Date.now()) +
    ": it has stopped, or the network to it is down. Trying again…");
  // The browser tries again by itself, unless the station answered with something other than
  // an event stream.
  if (source.readyState === EventSource.CLOSED) retryLater();
}

function retryLater() {
  if (source) source.close();
  clearTimeout(retryTimer);
  retryTimer = setTimeout(start, 3000);
}

function follow() {
  source = new EventSource("events?after=" + state.seq);
  let wasLost = false;
  source.onopen = async () => {
    if (wasLost) {
      counters.reconnects++;
      drawCounters();
    }
    drawConnection();
    if (!wasLost) return;
    // A station started again since is a new run: its numbers start again.
    const now = await fetch("api/state").then((r) => r.json()).catch(() => null);
    if (now && now.run.started !== state.run.started) start();
  };
  source.onmessage = onEvent;
  source.addEventListener("gap", () => start());
  source.addEventListener("reset", () => start());
  source.onerror = () => {
    wasLost = true;
    lost();
  };
}

async function start() {
  if (source) source.close();
  clearTimeout(retryTimer);
  try {
    const response = await fetch("api/state", { cache: "no-store" });
    if (!response.ok) throw new Error(response.statusText);
    state = await response.json();
  } catch (error) {
    if (state && state.run.finished) {
      drawConnection();
      retryTimer = setTimeout(start, 10000);
      return;
    }
    if (state) {
      setConnection("lost", "The station is not answering since " + clock(Date.now()) +
        ": it has stopped, or the network to it is down. Trying again…");
    } else {
      setConnection("lost", "Cannot reach the station. Trying again…");
    }
    retryTimer = setTimeout(start, 3000);
    return;
  }
  clockOffset = Date.now() - Date.parse(state.now);
  drawAll();
  follow();
}

setInterval(() => { if (state) drawClock(); }, 5000);
start();
