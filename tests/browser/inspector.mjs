// Opens the gateway's request inspector in Debian's Chromium and uses it as a person would:
// the list at load, a row that arrives live, a JSON body in the detail pane, and Replay.
// Usage: node inspector.mjs URL [SCREENSHOT.png]
// Prints what the page showed, one "name: value" line each, and "waiting for a live request"
// once the caller should make one; exits 0 on success, 77 when Chromium cannot start (the
// caller skips then), 1 on any other failure.
import { launchChromium } from './chromium.mjs';

const [url, screenshot] = process.argv.slice(2);
if (!url) {
  console.error('usage: node inspector.mjs URL [SCREENSHOT.png]');
  process.exit(1);
}

const browser = await launchChromium();
const page = await browser.newPage({ viewport: { width: 1280, height: 760 } });
const errors = [];
page.on('console', (message) => {
  if (message.type() === 'error') errors.push(message.text());
});
page.on('pageerror', (error) => errors.push(error.message));
try {
  page.setDefaultTimeout(15000);

  const response = await page.goto(url);
  if (response.status() !== 200) throw new Error(`the page answered ${response.status()}`);
  await page.locator('#live.on').waitFor();
  await page.locator('body[data-loaded]').waitFor({ state: 'attached' });
  const rows = page.locator('#requests tr');
  console.log(`rows at load: ${await rows.count()}`);

  // A request made now shows without a reload, through the events.
  console.log('waiting for a live request');
  const live = rows.filter({ hasText: '/live' });
  await live.waitFor();
  console.log(`live row: ${(await live.locator('td').allTextContents()).slice(0, 3).join(' ')}`);
  console.log(`first row is the newest: ${(await rows.first().textContent()).includes('/live')}`);

  // The JSON request's detail: its body pretty-printed, and its answer (binary as size and hex).
  await rows.filter({ hasText: '/hook' }).first().click();
  const json = page.locator('#request-body pre.json');
  await json.waitFor();
  console.log(`request body: ${JSON.stringify(await json.textContent())}`);
  console.log(`response body: ${JSON.stringify(await page.locator('#response-body').textContent())}`);
  console.log(`request headers shown: ${(await page.locator('.headers').first().textContent()).includes('Content-Type')}`);

  // Replay sends it again: a new row, marked as the replay of the first.
  const before = await rows.count();
  await page.getByRole('button', { name: 'Replay' }).click();
  await page.locator('#message').filter({ hasText: 'Sent again' }).waitFor();
  console.log(`replay message: ${await page.locator('#message').textContent()}`);
  const replayed = rows.filter({ hasText: 'replay of #' });
  await replayed.waitFor();
  console.log(`rows after replay: ${await rows.count()} (was ${before})`);
  console.log(`replay row: ${(await replayed.first().locator('td').allTextContents()).join(' | ')}`);

  if (screenshot) {
    await rows.filter({ hasText: '/hook' }).last().click();
    await json.waitFor();
    await page.screenshot({ path: screenshot });
    console.log(`screenshot: ${screenshot}`);
  }
  console.log(`console errors: ${errors.length === 0 ? 'none' : errors.join(' | ')}`);
  if (errors.length > 0) throw new Error('the browser reported errors');
} catch (error) {
  console.error(`FAILED: ${error.message}`);
  // What the detail pane held, and what the page said, to tell why.
  console.error(`detail pane: ${await page.locator('#detail').innerHTML().catch(() => '?')}`);
  console.error(`page errors: ${errors.join(' | ') || 'none'}`);
  console.error(`events: ${await page.locator('#live').textContent().catch(() => '?')}`);
  const kept = await page.evaluate(() => fetch('/api/requests').then((r) => r.text())).catch((e) => e.message);
  console.error(`the inspector keeps: ${kept}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
