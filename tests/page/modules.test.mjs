// SPDX-License-Identifier: MIT
// The page's modules as files: index.html loads the entry as a module (only the generated
// version.js is a classic script), every relative import names a file the page is served with,
// nothing imports in a circle, every module is reached from the entry, and each stays short
// enough to read at once; the events it subscribes to, the stages, kinds and field labels it
// compares and shows are named by the generated events.js, vocabulary.js and device-fields.js.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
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
  assert.ok(reached.has('events.js'), 'the generated event names are imported');
  assert.ok(reached.has('vocabulary.js'), 'the generated vocabulary is imported');
  assert.ok(reached.has('device-fields.js'), 'the generated device fields are imported');
});

const generatedModule = (name) => import(pathToFileURL(path.join(generatedPageDir, 'assets', name)).href);

// The exported strings of a generated module whose names start with `prefix`.
const exportedTexts = (module, prefix) =>
  Object.entries(module).filter(([name, value]) => name.startsWith(prefix) && typeof value === 'string').map(([, v]) => v);

// The string literals of a module's code, comments left out.
function literalsOf(name) {
  const code = source(name)
    .split('\n')
    .filter((line) => !line.trim().startsWith('//'))
    .join('\n');
  return [...code.matchAll(/'((?:[^'\\\n]|\\.)*)'|"((?:[^"\\\n]|\\.)*)"|`((?:[^`\\]|\\.)*)`/g)].map(
    (m) => m[1] ?? m[2] ?? m[3],
  );
}

// The page subscribes by the names events.js exports, generated from the events the commands
// declare; a name spelled in a module would go on listening to an event that no longer exists.
test('no module spells a declared event name; each one the page listens to is imported', async () => {
  const generated = await generatedModule('events.js');
  const names = Object.entries(generated)
    .filter(([name, value]) => !name.startsWith('STAGE_') && typeof value === 'string')
    .map(([, value]) => value);
  assert.ok(names.length > 0, 'events.js declares no event');
  for (const m of modules) {
    const spelled = literalsOf(m).filter((text) => names.includes(text));
    assert.deepEqual(spelled, [], m + ' spells declared event names');
  }
  const imported = [...source('app.js').matchAll(/^import \{([^}]*)\} from '\.\/events\.js';$/gm)]
    .flatMap((m) => m[1].split(',').map((x) => x.trim()));
  assert.ok(imported.length > 0, 'app.js imports no event name');
  imported.forEach((name) => assert.ok(typeof generated[name] === 'string', 'events.js exports no ' + name));
});

// Stages, failure kinds, the cancelled text and field labels come from the backend's declarations
// (events.js, vocabulary.js, device-fields.js); one spelled in a module would stay behind when the
// backend renames it. A field label counts with the spaces and separators around it ('组 ', '，融合 ');
// the rest count as whole literals, since a word such as 失败 also stands in the page's sentences.
test('no module spells a stage, a failure kind, the cancelled text or a field label', async () => {
  const events = await generatedModule('events.js');
  const vocabulary = await generatedModule('vocabulary.js');
  const fields = await generatedModule('device-fields.js');
  const whole = (text) => text;
  const bare = (text) => text.replace(/^[\s，,|·:：(（]+|[\s，,|·:：)）%]+$/gu, '');
  const declared = [
    ['stage', exportedTexts(events, 'STAGE_'), whole],
    ['stage label', Object.values(events.STAGE_LABELS), whole],
    ['failure kind', exportedTexts(vocabulary, 'KIND_'), whole],
    ['cancelled text', [vocabulary.CANCELLED_TEXT], whole],
    ['field label', [...fields.DEVICE_FIELDS.map((f) => f.label).filter((l) => l !== null), fields.POSITION_LABEL], bare],
  ];
  declared.forEach(([what, texts]) => assert.ok(texts.length > 0, 'nothing declared as a ' + what));
  for (const m of modules) {
    const literals = literalsOf(m);
    for (const [what, texts, reading] of declared) {
      const spelled = literals.map(reading).filter((text) => texts.includes(text));
      assert.deepEqual(spelled, [], m + ' spells a ' + what);
    }
  }
});

test('each module is short enough to read at once', () => {
  const long = modules
    .map((m) => [m, source(m).split('\n').length])
    .filter(([, lines]) => lines > MAX_LINES);
  assert.deepEqual(long, []);
});
