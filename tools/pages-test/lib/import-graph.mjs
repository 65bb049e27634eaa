// The static imports among the page modules, and the circles they form.
// A circle of imports makes the module that closes it run against another
// that has not finished evaluating: its imported bindings are still in
// their temporal dead zone, and whichever file the browser reaches first
// decides which one fails. Dynamic `import()` is left out on purpose: it
// runs after the importing module has evaluated.
import fs from 'node:fs';
import path from 'node:path';

// `import … from '…'`, `export … from '…'` and `import '…'`, each at the
// start of a line (a statement may span several lines up to its `from`).
const STATIC_IMPORT = /^(?:import|export)\b[^'";]*?\bfrom\s*(['"])(.+?)\1|^import\s*(['"])(.+?)\3/gm;

function moduleFiles(dir) {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...moduleFiles(full));
    else if (/\.m?js$/.test(entry.name)) found.push(full);
  }
  return found.sort();
}

// Map file → the files it imports, every path relative to `root`. An
// absolute specifier ("/shared/dom.js") is served from `root`, as the
// application's page scheme does.
export function importGraph(root) {
  const graph = new Map();
  for (const file of moduleFiles(root)) {
    const text = fs.readFileSync(file, 'utf8');
    const targets = [];
    for (const match of text.matchAll(STATIC_IMPORT)) {
      const specifier = match[2] ?? match[4];
      const target = specifier.startsWith('/')
        ? path.join(root, specifier)
        : path.resolve(path.dirname(file), specifier);
      targets.push(path.relative(root, target));
    }
    graph.set(path.relative(root, file), targets);
  }
  return graph;
}

// Every import whose target is not one of the graph's files.
export function unresolvedImports(graph) {
  return [...graph].flatMap(([file, targets]) =>
    targets.filter((target) => !graph.has(target)).map((target) => `${file} → ${target}`));
}

// One circle through each strongly connected group of files (Tarjan's
// algorithm), written "a → b → … → a".
export function importCycles(graph) {
  let counter = 0;
  const order = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  const visit = (file) => {
    order.set(file, counter);
    low.set(file, counter);
    counter += 1;
    stack.push(file);
    onStack.add(file);
    for (const target of graph.get(file) ?? []) {
      if (!graph.has(target)) continue;
      if (!order.has(target)) {
        visit(target);
        low.set(file, Math.min(low.get(file), low.get(target)));
      } else if (onStack.has(target)) {
        low.set(file, Math.min(low.get(file), order.get(target)));
      }
    }
    if (low.get(file) !== order.get(file)) return;
    const group = new Set();
    let member;
    do {
      member = stack.pop();
      onStack.delete(member);
      group.add(member);
    } while (member !== file);
    if (group.size > 1 || graph.get(file).includes(file)) groups.push(group);
  };
  for (const file of graph.keys()) if (!order.has(file)) visit(file);
  return groups.map((group) => circleThrough(graph, group).join(' → '));
}

// The shortest way from the group's first file back to itself, inside it.
function circleThrough(graph, group) {
  const start = [...group].sort()[0];
  const cameFrom = new Map();
  const queue = [start];
  while (queue.length) {
    const file = queue.shift();
    for (const target of graph.get(file)) {
      if (!group.has(target)) continue;
      if (target === start) {
        const circle = [start];
        for (let step = file; step !== start; step = cameFrom.get(step)) circle.splice(1, 0, step);
        return [...circle, start];
      }
      if (!cameFrom.has(target)) {
        cameFrom.set(target, file);
        queue.push(target);
      }
    }
  }
  return [start];
}
