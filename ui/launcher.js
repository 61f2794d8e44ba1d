"use strict";

// Name of the global object through which the shell offers invoke and listen.
const SHELL = "__KIV__";

const shell = window[SHELL];
const go = document.getElementById("go");
const bar = document.getElementById("bar");
const fill = bar.firstElementChild;
const status = document.getElementById("status");
const version = document.getElementById("version");
const repair = document.getElementById("repair");

// The main button's current action; null while work is running.
let onGo = null;

function show(label, action) {
  go.textContent = label;
  go.disabled = !action;
  onGo = action || null;
}

function mb(bytes) {
  const n = bytes / 1048576;
  return (n < 10 ? n.toFixed(1) : Math.round(n).toLocaleString()) + " MB";
}

function onProgress({ payload: { phase, done, total } }) {
  if (phase === "launcher") {
    show("Updating the launcher");
    return;
  }
  bar.hidden = false;
  fill.style.width = (total === 0 ? 0 : (100 * done) / total) + "%";
  if (phase === "downloading") show("Downloading " + mb(done) + " of " + mb(total));
  else if (phase === "checking") show("Checking files");
  else show("Almost ready");
}

function ready(installed) {
  bar.hidden = true;
  version.textContent = "Version " + installed;
  repair.hidden = false;
  show("Play", async () => {
    show("Starting");
    try {
      await shell.core.invoke("play");
    } catch (error) {
      status.textContent = error;
      ready(installed);
    }
  });
}

function failed(error, retry) {
  bar.hidden = true;
  status.textContent = "Something went wrong: " + error;
  show("Try again", retry);
}

async function start() {
  status.textContent = "";
  repair.hidden = true;
  show("Checking for updates");
  try {
    await shell.core.invoke("self_update");
    const check = await shell.core.invoke("check");
    if (!check.online) {
      // A server that answered with a release the launcher will not trust
      // is not an unreachable one; the player is told which it was.
      const why = check.refused
        ? "The update server offers a release that failed its checks (" + check.refused + ")"
        : "Can't reach the update server";
      if (check.installed != null) {
        ready(check.installed);
        status.textContent = why + ", so you'll play the version you have.";
      } else {
        status.textContent = why + (check.refused ? "." : ". Check the internet connection.");
        show("Try again", start);
      }
      return;
    }
    ready(check.needs_update ? await shell.core.invoke("update", { repair: false }) : check.installed);
  } catch (error) {
    failed(error, start);
  }
}

async function fix() {
  status.textContent = "";
  repair.hidden = true;
  show("Checking files");
  try {
    ready(await shell.core.invoke("update", { repair: true }));
    status.textContent = "All files checked.";
  } catch (error) {
    failed(error, fix);
  }
}

go.addEventListener("click", () => {
  if (onGo) onGo();
});

repair.addEventListener("click", (e) => {
  e.preventDefault();
  fix();
});

// The listener must be in place before self_update can report a launcher
// update; a shell whose listen fails still gets a working page without a bar.
Promise.resolve()
  .then(() => shell.event.listen("progress", onProgress))
  .catch(() => {})
  .then(start);
