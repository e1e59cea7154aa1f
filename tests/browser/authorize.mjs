// Opens the gateway's authorization page in Debian's Chromium, signs in with the authtoken
// in $AUTHTOKEN and presses a button, as a person would.
// Usage: AUTHTOKEN=... node authorize.mjs URL [Authorize|Deny]
// Prints what the page showed; exits 0 on success, 77 when Chromium cannot start
// (the caller skips then), 1 on any other failure.
import { launchChromium } from './chromium.mjs';

const [url, button = 'Authorize'] = process.argv.slice(2);
const token = process.env.AUTHTOKEN;
if (!url || !token || !['Authorize', 'Deny'].includes(button)) {
  console.error('usage: AUTHTOKEN=... node authorize.mjs URL [Authorize|Deny]');
  process.exit(1);
}

const browser = await launchChromium();

try {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const blocked = [];
  page.on('console', (message) => {
    if (message.type() === 'error') blocked.push(message.text());
  });

  const response = await page.goto(url);
  if (response.status() !== 200) throw new Error(`the page answered ${response.status()}`);
  // First the sign-in form: the link alone, which the client has too, decides nothing.
  console.log(`sign-in heading: ${await page.locator('h1').textContent()}`);
  console.log(`buttons before sign-in: ${(await page.getByRole('button').allTextContents()).join(', ')}`);
  await page.getByLabel('Authtoken').fill(token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForLoadState('load');
  console.log(`address after sign-in: ${page.url() === url ? 'the same page' : page.url()}`);
  console.log(`cookie visible to scripts: ${(await page.evaluate(() => document.cookie)).includes('quillmoor_signin')}`);

  console.log(`title: ${await page.title()}`);
  console.log(`heading: ${await page.locator('h1').textContent()}`);
  console.log(`subdomain: ${await page.locator('dd code').first().textContent()}`);
  // The one inline style is allowed by its nonce; a blocked style would leave the button grey.
  const authorize = page.getByRole('button', { name: 'Authorize' });
  console.log(`authorize button colour: ${await authorize.evaluate((b) => getComputedStyle(b).backgroundColor)}`);
  console.log(`deny button visible: ${await page.getByRole('button', { name: 'Deny' }).isVisible()}`);

  await page.getByRole('button', { name: button }).click();
  await page.waitForLoadState('load');
  const outcome = await page.locator('h1').textContent();
  console.log(`after ${button}: ${outcome}`);
  console.log(`console errors: ${blocked.length === 0 ? 'none' : blocked.join(' | ')}`);
  const expected = button === 'Authorize' ? 'Tunnel authorized' : 'Tunnel denied';
  if (outcome !== expected) throw new Error(`expected "${expected}" after ${button}`);
  if (blocked.length > 0) throw new Error('the browser reported errors');
} catch (error) {
  console.error(`FAILED: ${error.message}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
