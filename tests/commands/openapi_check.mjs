// SPDX-License-Identifier: MIT
// Validates the service's OpenAPI document (a file) with a real OpenAPI 3.1 schema validator and
// holds it against the command table and the declared events the service lists:
//   node openapi_check.mjs OPENAPI.json COMMANDS.json EVENT_TYPES.json
// Prints "ok" lines and "FAIL" lines; exits 1 on any failure.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

// The validator is a devDependency of the page tests; their node_modules holds it.
const pageTests = join(dirname(fileURLToPath(import.meta.url)), '..', 'page', 'package.json');
const resolved = createRequire(pageTests).resolve('@seriousme/openapi-schema-validator');
const { Validator } = await import(pathToFileURL(resolved).href);

const [docPath, commandsPath, eventsPath] = process.argv.slice(2);
const read = (path) => JSON.parse(readFileSync(path, 'utf8'));
const doc = read(docPath);
const commands = read(commandsPath);
const events = read(eventsPath);

let failures = 0;
const check = (name, ok, detail = '') => {
  console.log(ok ? `ok   ${name}` : `FAIL ${name} ${detail}`);
  if (!ok) failures += 1;
};

const validator = new Validator();
const result = await validator.validate(doc);
check('a valid OpenAPI document', result.valid, JSON.stringify(result.errors)?.slice(0, 2000));
check('version 3.1', validator.version === '3.1', validator.version);

for (const command of commands) {
  const operation = doc.paths[`/api/v1/commands/${command.name}`]?.post;
  const body = operation?.requestBody?.content?.['application/json']?.schema;
  // A background command also takes the optional "jobId" its caller names the job by.
  const keys = Object.keys(body?.properties ?? {})
    .filter((key) => command.run !== 'background' || key !== 'jobId');
  check(`${command.name}: its arguments`, JSON.stringify(keys) === JSON.stringify(command.keys),
    `${JSON.stringify(keys)} vs ${JSON.stringify(command.keys)}`);
  const job = doc.paths[`/api/v1/jobs/${command.name}`]?.post;
  check(`${command.name}: a job route exactly when it runs in the background`,
    (job !== undefined) === (command.run === 'background'));
  for (const event of command.emits ?? [])
    check(`${command.name}: names the event ${event}`, operation.description.includes(event));
}
check('scan_devices takes nothing',
  JSON.stringify(doc.paths['/api/v1/commands/scan_devices'].post.requestBody.content['application/json'].schema.properties) === '{}');
const tilePlan = doc.paths['/api/v1/commands/tile_plan']?.post.requestBody.content['application/json'].schema;
check('an integer argument says so', tilePlan?.properties?.rows?.type === 'integer');
check('required arguments are listed', tilePlan?.required?.includes('rows'));

for (const event of events) {
  const schema = doc.components.schemas[`event-${event.name}`];
  // A job's final event adds "stage" where the progress events have none.
  const members = [...event.payload];
  if (event.stages && !members.includes('stage')) members.push('stage');
  check(`event ${event.name}: its payload`,
    JSON.stringify(Object.keys(schema?.properties ?? {})) === JSON.stringify(members));
  if (event.stages)
    check(`event ${event.name}: its stages`,
      JSON.stringify(schema.properties.stage.enum) === JSON.stringify(event.stages));
}

const kinds = doc.components.schemas.Error.properties.kind.enum;
check('the failure kinds', kinds.includes('invalid_argument') && kinds.includes('internal') && kinds.length === 9);
check('the job states', JSON.stringify(doc.components.schemas.Job.properties.state.enum) ===
  '["running","done","failed","cancelled"]');
for (const path of ['/api/v1/jobs', '/api/v1/jobs/{id}', '/api/v1/events', '/api/v1/event-types',
  '/api/v1/openapi.json', '/api/v1/health', '/api/v1/walls/{group}'])
  check(`the route ${path}`, doc.paths[path] !== undefined);
check('the health route needs no token', JSON.stringify(doc.paths['/api/v1/health'].get.security) === '[]');
check('the event stream is text/event-stream',
  doc.paths['/api/v1/events'].get.responses['200'].content['text/event-stream'] !== undefined);

process.exit(failures === 0 ? 0 : 1);
