// Debian's Chromium through playwright-core, headless, for the browser tests. Exits 77 (the
// caller skips then) when Chromium is missing or cannot start, 1 when playwright-core is.
import { existsSync } from 'node:fs';

export async function launchChromium() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (error) {
    console.error(`playwright-core is missing; scripts/setup.sh installs it (${error.message})`);
    process.exit(1);
  }
  // Debian's package: /usr/bin/chromium is its wrapper script around the real binary.
  const executablePath = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((path) => existsSync(path));
  if (!executablePath) {
    console.log('SKIP: Chromium is not installed (Debian package chromium)');
    process.exit(77);
  }
  try {
    return await chromium.launch({
      executablePath,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
      timeout: 30000,
    });
  } catch (error) {
    console.log(`SKIP: Chromium cannot start: ${error.message.split('\n')[0]}`);
    process.exit(77);
  }
}
