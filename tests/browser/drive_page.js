// Opens a page in headless chromium, does what a person would (sets files on a file input,
// ticks boxes, clicks), waits for the page to show what it should, then writes the page's
// text and a screenshot. Usage:
//   node drive_page.js PLAN.json
// PLAN is a JSON object:
//   chromium       the browser to drive (Debian's /usr/bin/chromium)
//   modules        the node_modules folder that holds puppeteer-core
//   url            the page to open
//   steps          in order, each one of
//                    {"files": SELECTOR, "paths": [FILE, ...]}  set files on an <input type=file>
//                    {"click": SELECTOR}                        click an element
//                    {"waitFor": SELECTOR, "count": N}          wait until N elements match
//                    {"waitForText": TEXT}                      wait until the page's text holds it
//                    {"evaluate": EXPRESSION, "into": FILE}    write the expression's value,
//                                                               as JSON, to FILE
//   timeoutMs      how long each wait may take (default 30000)
//   text           where to write the page's text (document.body.innerText) at the end
//   html           where to write the page's HTML at the end (optional)
//   screenshot     where to write a PNG of the page at the end (optional)
//   viewport       {"width": W, "height": H} (default 1200 x 900)
// Prints one JSON line: {"ok": true, "console": [...], "requests": [...]} with the page's
// console messages and every request it made (method and url), or {"ok": false,
// "error": ...} and exits 1.
"use strict";
const fs = require("fs");
const path = require("path");

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const puppeteer = require(path.join(plan.modules, "puppeteer-core"));
  const timeout = plan.timeoutMs || 30000;
  const browser = await puppeteer.launch({
    executablePath: plan.chromium,
    headless: true,
    // Root in a container has no user namespace for chromium's sandbox; no network but the
    // page's own server is used.
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
           "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--metrics-recording-only", "--disable-default-apps"],
  });
  const consoleLines = [];
  const requests = [];
  try {
    const page = await browser.newPage();
    await page.setViewport(plan.viewport || {width: 1200, height: 900});
    page.on("console", (message) => consoleLines.push(message.type() + ": " + message.text()));
    page.on("pageerror", (error) => consoleLines.push("pageerror: " + error.message));
    // (Bodies made of files are not shown to the driver: count them at the server.)
    page.on("request", (request) => requests.push({method: request.method(), url: request.url()}));
    await page.goto(plan.url, {waitUntil: "load", timeout});
    for (const step of plan.steps || []) {
      if (step.files) {
        const input = await page.waitForSelector(step.files, {timeout});
        await input.uploadFile(...step.paths);
      } else if (step.click) {
        await page.click(step.click);
      } else if (step.waitFor) {
        const count = step.count || 1;
        await page.waitForFunction(
            (selector, n) => document.querySelectorAll(selector).length >= n, {timeout},
            step.waitFor, count);
      } else if (step.waitForText) {
        await page.waitForFunction((text) => document.body.innerText.includes(text), {timeout},
                                   step.waitForText);
      } else if (step.evaluate) {
        const value = await page.evaluate(step.evaluate);
        fs.writeFileSync(step.into, JSON.stringify(value === undefined ? null : value));
      } else {
        throw new Error("a step of an unknown kind: " + JSON.stringify(step));
      }
    }
    if (plan.text) fs.writeFileSync(plan.text, await page.evaluate(() => document.body.innerText));
    if (plan.html) fs.writeFileSync(plan.html, await page.content());
    if (plan.screenshot) await page.screenshot({path: plan.screenshot, fullPage: true});
    console.log(JSON.stringify({ok: true, console: consoleLines, requests}));
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.log(JSON.stringify({ok: false, error: String(error && error.stack || error)}));
  process.exit(1);
});
