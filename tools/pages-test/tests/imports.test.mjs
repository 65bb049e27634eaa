// The page modules import one another one way only: no circle of static
// imports anywhere under src/, and every import names a file that exists.
// Plain node; no application needed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { importCycles, importGraph, unresolvedImports } from '../lib/import-graph.mjs';

const SRC = fileURLToPath(new URL('../../../src/', import.meta.url));

// A throwaway tree of modules: { 'a.js': text, 'sub/b.js': text }.
const trees = [];
after(() => { for (const root of trees) fs.rmSync(root, { recursive: true, force: true }); });
function moduleTree(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-imports-'));
  trees.push(root);
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

describe('the pages', () => {
  const graph = importGraph(SRC);

  test('import one another without a circle', () => {
    assert.deepEqual(importCycles(graph), []);
  });

  test('import only files that exist', () => {
    assert.ok(graph.size > 100, `only ${graph.size} modules found under ${SRC}`);
    assert.deepEqual(unresolvedImports(graph), []);
  });
});

describe('the circle finder', () => {
  const cases = [
    {
      name: 'a circle of three through a multi-line import, an absolute path and a sub-folder',
      files: {
        'a.js': "import {\n  one,\n  two,\n} from './sub/b.js';\n",
        'sub/b.js': "import { c } from '/c.js';\n",
        'c.js': "export const c = 1;\nexport { a } from './a.js';\n",
      },
      cycles: ['a.js → sub/b.js → c.js → a.js'],
    },
    {
      name: 'a module importing itself for its side effects',
      files: { 'self.js': "import './self.js';\n" },
      cycles: ['self.js → self.js'],
    },
    {
      name: 'two circles apart, a file between them outside both',
      files: {
        'a.js': "import { b } from './b.js';\nimport { m } from './middle.js';\n",
        'b.js': "import * as a from './a.js';\n",
        'middle.js': "import { x } from './x.js';\n",
        'x.js': "import { y } from './y.js';\n",
        'y.js': "import { x } from './x.js';\n",
      },
      cycles: ['a.js → b.js → a.js', 'x.js → y.js → x.js'],
    },
    {
      name: 'imports one way, a dynamic import back and an import in a comment',
      files: {
        'top.js': "import { low } from './low.js';\n",
        'low.js': "// import { top } from './top.js';\nexport const low = () => import('./top.js');\n",
      },
      cycles: [],
    },
  ];
  for (const { name, files, cycles } of cases) {
    test(name, () => {
      const graph = importGraph(moduleTree(files));
      assert.deepEqual(unresolvedImports(graph), []);
      assert.deepEqual(importCycles(graph).sort(), cycles);
    });
  }

  test('names an import whose file is missing', () => {
    const graph = importGraph(moduleTree({ 'a.js': "import { gone } from './gone.js';\n" }));
    assert.deepEqual(unresolvedImports(graph), ['a.js → gone.js']);
  });
});
