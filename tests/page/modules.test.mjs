// The page's modules as files: index.html loads the entry as a module (only the generated
// version.js is a classic script), every relative import names a file the page is served with,
// nothing imports in a circle, every module is reached from the entry, and each stays short
// enough to read at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { generatedPageDir, pageDir } from './harness.mjs';

const assets = path.join(pageDir, 'assets');
const MAX_LINES = 400;

const modules = readdirSync(assets).filter((f) => f.endsWith('.js')).sort();
const source = (name) => readFileSync(path.join(assets, name), 'utf8');

// The modules a module imports, by file name; every import of the page is relative.
function importsOf(name) {
  const text = source(name);
  const specifiers = [...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+'([^']+)'/gms)].map((m) => m[1]);
  const dynamic = [...text.matchAll(/\bimport\s*\(/g)];
  assert.equal(dynamic.length, 0, name + ' imports at run time');
  return specifiers.map((s) => {
    assert.match(s, /^\.\/[\w-]+\.js$/, name + ' imports ' + s);
    return s.slice(2);
  });
}

test('index.html loads version.js as a classic script and the entry as a module', () => {
  const html = readFileSync(path.join(pageDir, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>/g)].map((m) => m[1].trim());
  assert.deepEqual(scripts, ['src="assets/version.js" defer', 'type="module" src="assets/app.js"']);
});

test('every import names a served file, none in a circle, all reached from app.js', () => {
  const graph = new Map(modules.map((m) => [m, importsOf(m)]));
  for (const [name, imports] of graph) {
    for (const dep of imports) {
      const found = graph.has(dep) || existsSync(path.join(generatedPageDir, 'assets', dep));
      assert.ok(found, name + ' imports ' + dep + ', which neither page/assets nor the build has');
    }
  }
  // Depth-first from the entry: a module met again on the current path closes a circle.
  const reached = new Set();
  const walk = (name, trail) => {
    assert.ok(!trail.includes(name), 'imports in a circle: ' + [...trail, name].join(' → '));
    if (reached.has(name)) return;
    reached.add(name);
    (graph.get(name) || []).forEach((dep) => walk(dep, [...trail, name]));
  };
  walk('app.js', []);
  assert.deepEqual(modules.filter((m) => !reached.has(m)), [], 'modules no import reaches');
  assert.ok(reached.has('settings-table.js'), 'the generated settings table is imported');
});

test('each module is short enough to read at once', () => {
  const long = modules
    .map((m) => [m, source(m).split('\n').length])
    .filter(([, lines]) => lines > MAX_LINES);
  assert.deepEqual(long, []);
});
