// Opens each page of PAGES (a JSON list of URLs) in headless Chromium, one after the
// other, and prints as one JSON object: for each page what it left in window.__results
// once it set window.__done (or PATIENCE_MS ran out; null when it left nothing), and
// every response the browser saw from the daemon (a URL starting with DAEMON).
const { withBrowser } = require('./chromium.js');

withBrowser(async (browser) => {
  const results = [];
  const daemon = [];
  for (const url of JSON.parse(process.env.PAGES)) {
    const page = await browser.newPage();
    page.on('response', (r) => {
      if (r.url().startsWith(process.env.DAEMON)) {
        daemon.push({ page: url, url: r.url(), method: r.request().method(), status: r.status() });
      }
    });
    await page.goto(url).catch(() => {});
    await page.waitForFunction(() => window.__done === true, { timeout: Number(process.env.PATIENCE_MS) })
        .catch(() => {});
    results.push(await page.evaluate(() => window.__results || null).catch(() => null));
    await page.close();
  }
  process.stdout.write(JSON.stringify({ results, daemon }));
}).catch((e) => { console.error(e); process.exit(1); });
