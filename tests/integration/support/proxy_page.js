// Opens OUTER_URL in headless Chromium and prints, as one JSON object, the capture
// messages the page collected (window.__messages) and the responses the browser saw
// for the daemon's session route. Waits until the page has what WANT names (a JSON
// list of substrings of the messages), or until the patience runs out.
const { withBrowser } = require('./chromium.js');

withBrowser(async (browser) => {
  const page = await browser.newPage();
  const sessionRoute = [];
  const note = (entry) => { if (entry.url.includes('/v1/orchestrator/sessions')) sessionRoute.push(entry); };
  page.on('response', (r) => note({ url: r.url(), method: r.request().method(), status: r.status() }));
  page.on('requestfailed', (r) => note({ url: r.url(), method: r.method(), failed: r.failure().errorText }));
  await page.goto(process.env.OUTER_URL);
  const want = JSON.parse(process.env.WANT);
  await page.waitForFunction((want) => {
    const text = JSON.stringify(window.__messages || []);
    return want.every((w) => text.includes(w));
  }, { timeout: Number(process.env.PATIENCE_MS) }, want).catch(() => {});
  const messages = await page.evaluate(() => window.__messages || []);
  process.stdout.write(JSON.stringify({ messages, sessionRoute }));
}).catch((e) => { console.error(e); process.exit(1); });
