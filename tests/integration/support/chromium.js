// Headless Chromium for the browser scripts: the pinned puppeteer-core with Debian's
// chromium, in a fresh profile that goes away with the browser.
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require(path.join(process.env.MORVAINE_PEERS, 'node_modules', 'puppeteer-core'));

// Runs `use(browser)` and closes the browser afterwards, whatever happened.
exports.withBrowser = async (use) => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'morvaine-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  try {
    return await use(browser);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
};
