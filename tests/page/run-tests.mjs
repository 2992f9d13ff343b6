// SPDX-License-Identifier: MIT
// Entry for ctest: skips (77) when the browser or the npm packages are missing,
// otherwise runs every page test file under node's own test runner.
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.VELMORA_CHROMIUM || '/usr/bin/chromium';

if (!existsSync(chromium)) {
  console.log(`SKIP: ${chromium} is missing (apt-get install chromium)`);
  process.exit(77);
}
if (!existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.log(`SKIP: playwright-core is not installed (run "npm ci" in ${here})`);
  process.exit(77);
}

const files = readdirSync(here)
  .filter((f) => f.endsWith('.test.mjs'))
  .sort()
  .map((f) => path.join(here, f));
const run = spawnSync(process.execPath, ['--test', ...files], { stdio: 'inherit' });
process.exit(run.status === null ? 1 : run.status);
