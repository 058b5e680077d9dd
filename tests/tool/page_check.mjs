// Opens a page of vorlap-report in headless Chromium through Playwright and
// prints, as one JSON line, what a reader of the page sees: every console
// error or warning, uncaught error, dialog and request beyond the file; the
// flame graph's frames with their widths, for each value; the ledger's rows;
// the timeline's points and legend. A screenshot goes to the second path.
//   CHROMIUM=/usr/bin/chromium PLAYWRIGHT_CORE=<dir> node page_check.mjs PAGE [SCREENSHOT]
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(import.meta.url);
const { chromium } = require(process.env.PLAYWRIGHT_CORE);
const [pagePath, screenshotPath] = process.argv.slice(2);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  // This machine's network is closed: Chromium's own background traffic is off.
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`console ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}`));
  page.on("dialog", async (d) => {
    problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  const url = pathToFileURL(pagePath).href;
  page.on("request", (r) => {
    if (r.url() !== url) problems.push(`request: ${r.url()}`);
  });
  await page.goto(url);

  // The graph sets widths and labels in transitions: wait until the root
  // spans the graph.
  const drawn = () => page.waitForFunction(() => {
    const svg = document.querySelector("#flame svg");
    const all = document.querySelector("#flame g.frame[name='all'] rect");
    return svg !== null && all !== null && Math.abs(Number(all.getAttribute("width")) - Number(svg.getAttribute("width"))) < 1e-6;
  }, null, { timeout: 10000 });
  const frames = () => page.evaluate(() => [...document.querySelectorAll("#flame g.frame")].map((g) => ({
    name: g.getAttribute("name"),
    width: Number(g.querySelector("rect").getAttribute("width")),
  })));
  const byValue = {};
  for (const [value, label] of [["0", "live bytes"], ["3", "requests"]]) {
    await page.selectOption("#flame-value", value);
    await drawn();
    byValue[label] = await frames();
  }
  await page.selectOption("#flame-value", "0");
  await drawn();
  await page.waitForFunction(() => document.querySelector("#flame g.frame div").textContent !== "");

  const seen = await page.evaluate(() => ({
    summary: document.getElementById("summary").textContent,
    ledger: [...document.querySelectorAll("#ledger tbody tr")].map((tr) => [...tr.children].map((td) => td.textContent)),
    ledger_columns: [...document.querySelectorAll("#ledger thead th")].map((th) => th.textContent),
    points: [...document.querySelectorAll("#timeline circle")].map((c) => ({
      category: Number(c.dataset.category), bytes: Number(c.dataset.bytes),
    })),
    legend: [...document.querySelectorAll("#timeline .legend div")].map((d) => d.textContent),
    scripts_run: typeof d3 === "object" && typeof flamegraph === "object",
  }));
  if (screenshotPath) await page.screenshot({ path: screenshotPath, fullPage: true });
  console.log(JSON.stringify({ problems, frames: byValue, ...seen }));
} finally {
  await browser.close();
}
