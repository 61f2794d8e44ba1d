"use strict";
// Drives the shell through window.__KIV__ and reports what it saw through
// the "report" command; the test compares the report.
const shell = window.__KIV__;
const ticks = [];

async function served(path) {
  const response = await fetch(path);
  return {
    status: response.status,
    type: response.headers.get("content-type"),
    policy: response.headers.get("content-security-policy"),
    start: (await response.text()).slice(0, 15),
  };
}

(async () => {
  const report = {};
  // Events sent before the first listen wait for it; the answer does not.
  report.early = await shell.core.invoke("emit_early");
  await shell.event.listen("tick", (event) => ticks.push(event.payload));
  await new Promise((resolve) => setTimeout(resolve, 300));
  report.after_listen = ticks.slice();
  // Events from another thread arrive in order, all before the answer.
  ticks.length = 0;
  report.burst = await shell.core.invoke("burst", { count: 200 });
  report.ticks_at_answer = ticks.length;
  report.ticks_in_order = ticks.every((value, i) => value === i);
  try {
    await shell.core.invoke("self-update");
    report.unknown = "resolved";
  } catch (error) {
    report.unknown = error;
  }
  try {
    await shell.core.invoke("fail");
  } catch (error) {
    report.failed = error;
  }
  report.inline_script_ran = window.inlineRan === true;
  report.inline_style_applied = getComputedStyle(document.body).outlineStyle === "solid";
  report.sheet_applied = getComputedStyle(document.getElementById("styled")).color;
  report.root = await served("/");
  report.missing = await served("/no/such/file");
  report.css = await served("/probe.css");
  report.js = await served("probe.js");
  await shell.core.invoke("report", report);
})().catch((error) => shell.core.invoke("report", { error: String(error) }));
