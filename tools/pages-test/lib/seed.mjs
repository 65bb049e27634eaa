// Fills a space file with ideas before the application starts, through the
// page tests' helper seed_ideas (real ideas with their create ops, written
// by the notebook's own capture steps; see core/tests/tools/seed_ideas.cpp).
import { spawnSync } from 'node:child_process';
import path from 'node:path';

import { repoRoot } from './app.mjs';

const seedBinary = process.env.QUORVEL_SEED_IDEAS_BIN || path.join(repoRoot, 'build/core/tests/seed_ideas');

// `count` ideas "idea N: ..." (N from 0, the oldest), `perDay` a day, the
// newest now. Throws with the helper's own words when it fails.
export function seedIdeas(dbPath, count, perDay) {
  const result = spawnSync(seedBinary, [dbPath, String(count), String(perDay)], { encoding: 'utf8', timeout: 600000 });
  if (result.status !== 0) {
    throw new Error(`seed_ideas failed (${result.status ?? result.signal}): ${result.stderr || result.error}`);
  }
}
