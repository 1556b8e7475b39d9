// zorvel's MCP face against a client nobody here wrote: the official
// TypeScript SDK's Client, over stdio to `zorvel mcp` and over Streamable
// HTTP to the gateway's /mcp, with the test MCP server and the reference
// "everything" server behind zorvel.
//
// Environment: ZORVEL_BINARY and ZORVEL_TEST_SERVER (ctest sets them).
// Exits 77 (skipped) when the npm packages are missing.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SKIP = 77;
const EVERYTHING = path.join(HERE, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const env = {};
for (const k of ["ZORVEL_BINARY", "ZORVEL_TEST_SERVER"]) {
  env[k] = process.env[k];
  if (!env[k]) {
    console.error(`mcp_client_test: ${k} is not set (run through ctest)`);
    process.exit(2);
  }
}
if (!fs.existsSync(path.join(HERE, "node_modules/@modelcontextprotocol/sdk")) || !fs.existsSync(EVERYTHING)) {
  console.log("SKIPPED: tests/interop/node_modules is missing (scripts/test-setup runs npm ci there)");
  process.exit(SKIP);
}
const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = await import("@modelcontextprotocol/sdk/client/streamableHttp.js");
const typesModule = await import("@modelcontextprotocol/sdk/types.js");
const { ToolListChangedNotificationSchema } = typesModule;

const WAIT_MS = 20000;  // bound of every wait
// The test server offering resources, templates, prompts and completion.
const RES_ARGS = ["--resources", "--resource-scheme", "res", "--resource-tag", "res"];
// Nothing may outlast ctest's limit.
setTimeout(() => {
  console.error("mcp_client_test: overall time limit reached");
  process.exit(1);
}, 200000).unref();

// A private daemon's world: its own home, runtime dir, user name and work
// dir; the daemon itself is started by the first `zorvel mcp`.
const root = fs.mkdtempSync(path.join(os.tmpdir(), "zorvel-mcp-interop-"));
const home = path.join(root, "home");
const work = path.join(root, "work");
const run = path.join(root, "run");
for (const d of [home, work]) fs.mkdirSync(d, { recursive: true });
fs.mkdirSync(run, { recursive: true, mode: 0o700 });
const childEnv = {
  ...process.env,
  HOME: home,
  XDG_RUNTIME_DIR: run,
  USERNAME: `zvmcp${process.pid}`,
};
const TOKEN = "interop-token";
fs.writeFileSync(path.join(work, "zorvel.yml"),
  "version: \"1\"\ndaemon:\n  mode: local\n  server_path: ./mcpserver.json\n  log_dir: ./logs\n" +
  `gateway:\n  enabled: true\n  bind: "127.0.0.1:0"\n  auth_token: "${TOKEN}"\n`);
fs.writeFileSync(path.join(work, "mcpserver.json"), JSON.stringify({
  mcpServers: {
    test: { command: env.ZORVEL_TEST_SERVER, args: ["--rich-tools"] },
    everything: { command: process.execPath, args: [EVERYTHING] },
    // Held back from the background load until their test removes the file.
    later: { command: env.ZORVEL_TEST_SERVER,
             args: ["--no-builtins", "--tool", "late:started later", "--fail-initialize-if", path.join(work, "hold-later")] },
    another: { command: env.ZORVEL_TEST_SERVER,
               args: ["--no-builtins", "--tool", "other:started later too", "--fail-initialize-if", path.join(work, "hold-another")] },
    // Never loaded by hand: the face's first listing loads it.
    unloaded: { command: env.ZORVEL_TEST_SERVER, args: ["--no-builtins", "--init-delay", "300", "--tool", "hidden:loaded in the background"] },
    broken: { command: env.ZORVEL_TEST_SERVER, args: ["--fail-initialize-if", path.join(work, "refuse")] },
    prog: { command: env.ZORVEL_TEST_SERVER, args: ["--no-builtins", "--progress-tool", "--cancel-log", path.join(work, "prog.cancels")] },
    res: { command: env.ZORVEL_TEST_SERVER, args: RES_ARGS },
    chg: { command: env.ZORVEL_TEST_SERVER, args: ["--resources", "--resource-scheme", "chg"] },
  },
}, null, 2));

function zorvel(args) {
  const r = spawnSync(env.ZORVEL_BINARY, args, { cwd: work, env: childEnv, encoding: "utf8", timeout: 60000 });
  assert.equal(r.status, 0, `zorvel ${args.join(" ")}: ${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

async function stdioClient(surface) {
  const transport = new StdioClientTransport({
    command: env.ZORVEL_BINARY,
    args: ["mcp", "--surface", surface],
    cwd: work,
    env: childEnv,
    stderr: "pipe",
  });
  const client = new Client({ name: "zorvel-interop", version: "1.0.0" });
  await client.connect(transport, { timeout: WAIT_MS });
  return client;
}

const names = (list) => list.tools.map((t) => t.name).sort();
const text = (result) => result.content.map((c) => c.text).join("");

function withTimeout(promise, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS); }),
  ]).finally(() => clearTimeout(timer));
}

const clients = [];
before(async () => {
  // Cache the broken server's tools, then make it refuse to start.
  zorvel(["load", "broken"]);
  fs.writeFileSync(path.join(work, "refuse"), "x");
  fs.writeFileSync(path.join(work, "hold-later"), "x");
  fs.writeFileSync(path.join(work, "hold-another"), "x");
  zorvel(["up", "test", "everything"]);
});
// The auto-started daemon lives in its own session: it is stopped however
// this process ends.
let cleaned = false;
function cleanUp() {
  if (cleaned) return;
  cleaned = true;
  spawnSync(env.ZORVEL_BINARY, ["daemon", "stop"], { cwd: work, env: childEnv, timeout: 30000 });
  fs.rmSync(root, { recursive: true, force: true });
}
process.on("exit", cleanUp);
after(async () => {
  for (const c of clients) await c.close().catch(() => {});
  cleanUp();
});

// What every transport must carry on the all surface.
async function exerciseAll(client) {
  assert.equal(client.getServerVersion().name, "zorvel");
  assert.equal(client.getServerCapabilities().tools.listChanged, true);

  const list = await client.listTools();
  const all = names(list);
  for (const n of ["test__echo", "test__fail", "everything__echo", "everything__get-sum", "broken__echo"]) {
    assert.ok(all.includes(n), `${n} in ${all}`);
  }
  for (const n of all) assert.match(n, /^[A-Za-z0-9_-]{1,64}$/);
  const echo = list.tools.find((t) => t.name === "test__echo");
  assert.equal(echo.description, "Returns its arguments as text");
  assert.deepEqual(echo.inputSchema, { type: "object", properties: { message: { type: "string" } } });

  const r1 = await client.callTool({ name: "test__echo", arguments: { message: "hi" } });
  assert.equal(text(r1), "{\"message\":\"hi\"}");
  assert.ok(!r1.isError);
  const r2 = await client.callTool({ name: "everything__echo", arguments: { message: "hello" } });
  assert.equal(text(r2), "Echo: hello");
  const r3 = await client.callTool({ name: "everything__get-sum", arguments: { a: 2, b: 40 } });
  assert.match(text(r3), /42/);

  const failed = await client.callTool({ name: "test__fail", arguments: {} });
  assert.equal(failed.isError, true);
  assert.equal(text(failed), "tool failed on purpose");

  await assert.rejects(client.callTool({ name: "nope__echo", arguments: {} }),
    (e) => e.code === -32602 && /Unknown tool: nope__echo/.test(e.message));
  await assert.rejects(client.callTool({ name: "broken__echo", arguments: {} }),
    (e) => e.code === -32603 && /failed to start server broken: /.test(e.message));
  await client.ping();
}

// And on the discover surface.
async function exerciseDiscover(client) {
  assert.deepEqual(names(await client.listTools()), ["call_tool", "find_tools"]);
  const called = await client.callTool({ name: "call_tool", arguments: { name: "everything.echo", arguments: { message: "x" } } });
  assert.equal(text(called), "Echo: x");
  const mapped = await client.callTool({ name: "call_tool", arguments: { name: "test__fail" } });
  assert.equal(mapped.isError, true);
  await assert.rejects(client.callTool({ name: "call_tool", arguments: { name: "test.nope" } }),
    (e) => e.code === -32602);
  const found = await client.callTool({ name: "find_tools", arguments: { query: "add two numbers", count: 3 } });
  assert.ok(!found.isError, text(found));
  const hits = found.structuredContent.tools.map((t) => t.name);
  assert.ok(hits.length <= 3 && hits.includes("everything.get-sum"), `${hits}`);
  const hit = found.structuredContent.tools.find((t) => t.name === "everything.get-sum");
  assert.equal(hit.inputSchema.type, "object");
}

// The gateway's port, from the auto-started daemon's start-up lines.
function gatewayURL(query) {
  const log = fs.readFileSync(path.join(work, "logs", "zorvel.log"), "utf8");
  const m = /HTTP gateway listening on 127\.0\.0\.1:(\d+)\n/.exec(log);
  assert.ok(m, log);
  return new URL(`http://127.0.0.1:${m[1]}/mcp${query}`);
}

async function httpClient(query, token = TOKEN) {
  const transport = new StreamableHTTPClientTransport(gatewayURL(query), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: "zorvel-interop", version: "1.0.0" });
  await client.connect(transport, { timeout: WAIT_MS });
  return { client, transport };
}

// A direct SDK session to a server, as a client would have without zorvel.
async function directClient(command, args) {
  const transport = new StdioClientTransport({ command, args, cwd: work, env: childEnv, stderr: "pipe" });
  const client = new Client({ name: "zorvel-interop", version: "1.0.0" });
  await client.connect(transport, { timeout: WAIT_MS });
  clients.push(client);
  return client;
}

// Every tool of a direct session must arrive through zorvel exactly, only
// its name mapped to <server>__<tool>; so must each call's whole result.
async function compareWithDirect(through, direct, server, calls) {
  const theirs = (await direct.listTools()).tools;
  const ours = new Map((await through.listTools()).tools.map((t) => [t.name, t]));
  for (const tool of theirs) {
    const mapped = ours.get(`${server}__${tool.name}`);
    assert.ok(mapped, `${server}__${tool.name} listed through zorvel`);
    assert.deepStrictEqual({ ...mapped, name: tool.name }, tool);
  }
  for (const [name, args] of calls) {
    const want = await direct.callTool({ name, arguments: args });
    const got = await through.callTool({ name: `${server}__${name}`, arguments: args });
    assert.deepStrictEqual(got, want, `${name} through zorvel`);
  }
}

const RICH_CALLS = [["weather", { city: "Oslo" }], ["media", {}], ["big_text", { bytes: 5000 }], ["fail", {}]];

describe("every member of tools and results, as the server gave them", () => {
  test("a server never loaded is loaded on the first listing", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    let changed = 0;
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => { changed++; });
    let listed = names(await client.listTools());
    for (let i = 0; i < 200 && !listed.includes("unloaded__hidden"); i++) {
      await new Promise((r) => setTimeout(r, 100));
      if (changed > 0) listed = names(await client.listTools());
    }
    assert.ok(listed.includes("unloaded__hidden"), `${listed}`);
    assert.ok(changed > 0, "no notifications/tools/list_changed");
    // Loaded, then left idle.
    assert.match(zorvel(["ps"]), /unloaded\s+stdio\s+idle\s+1\b/);
  });

  test("zorvel mcp (stdio) and the test server", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    const direct = await directClient(env.ZORVEL_TEST_SERVER, ["--rich-tools"]);
    await compareWithDirect(client, direct, "test", RICH_CALLS);
    // The SDK checked structuredContent against the output schema; a
    // result it would refuse never gets here.
    const weather = await client.callTool({ name: "test__weather", arguments: { city: "Oslo" } });
    assert.equal(weather.structuredContent.humidity, 65);
  });

  test("/mcp (HTTP) and the test server", async () => {
    const { client } = await httpClient("");
    clients.push(client);
    const direct = await directClient(env.ZORVEL_TEST_SERVER, ["--rich-tools"]);
    await compareWithDirect(client, direct, "test", RICH_CALLS);
  });

  test("zorvel mcp (stdio) and server-everything", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    const direct = await directClient(process.execPath, [EVERYTHING]);
    await compareWithDirect(client, direct, "everything", [
      ["get-structured-content", { location: "Chicago" }],
      ["get-resource-links", { count: 4 }],
      ["get-tiny-image", {}],
      ["get-annotated-message", { messageType: "error", includeImage: true }],
      ["get-sum", { a: 1, b: 2 }],
    ]);
  });

  test("find_tools gives whole tools too", async () => {
    const client = await stdioClient("discover");
    clients.push(client);
    assert.equal(client.getServerCapabilities().tools.listChanged, undefined);
    const found = await client.callTool({ name: "find_tools", arguments: { query: "weather report of a city", count: 5 } });
    const hit = found.structuredContent.tools.find((t) => t.name === "test.weather");
    assert.ok(hit, JSON.stringify(found.structuredContent));
    const direct = await directClient(env.ZORVEL_TEST_SERVER, ["--rich-tools"]);
    const want = (await direct.listTools()).tools.find((t) => t.name === "weather");
    // The SDK's tools/list drops members it does not know; find_tools'
    // structured result shows the one the server sent came through too.
    assert.deepStrictEqual({ ...hit, name: "weather" },
      { ...want, "x-unknown-member": { kept: [1, "two", null] } });
  });
});

describe("zorvel mcp over stdio, with the SDK client", () => {

  test("all surface: list, calls, errors, list changed", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    await exerciseAll(client);
    assert.ok(!names(await client.listTools()).includes("later__late"));
    const changed = new Promise((resolve) => {
      client.setNotificationHandler(ToolListChangedNotificationSchema, () => resolve(true));
    });
    fs.rmSync(path.join(work, "hold-later"));
    zorvel(["up", "later"]);
    assert.equal(await withTimeout(changed, "notifications/tools/list_changed"), true);
    assert.ok(names(await client.listTools()).includes("later__late"));
  });

  test("discover surface: find_tools and call_tool", async () => {
    const client = await stdioClient("discover");
    clients.push(client);
    await exerciseDiscover(client);
  });
});

describe("/mcp over Streamable HTTP, with the SDK client", () => {
  test("all surface, and the session ended by the client", async () => {
    const { client, transport } = await httpClient("");
    clients.push(client);
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    await exerciseAll(client);
    await transport.terminateSession();
    assert.equal(transport.sessionId, undefined);
  });

  test("list changed, on the event stream the client opens itself", async () => {
    // The client opens its GET stream on its own after initialize; the
    // gateway's log line for it means the stream has begun watching.
    const streams = () => (fs.readFileSync(path.join(work, "logs", "zorvel.log"), "utf8")
      .match(/gateway: GET \/mcp 200 /g) || []).length;
    const before = streams();
    const { client } = await httpClient("");
    clients.push(client);
    const changed = new Promise((resolve) => {
      client.setNotificationHandler(ToolListChangedNotificationSchema, () => resolve(true));
    });
    for (let i = 0; i < 200 && streams() === before; i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(streams() > before, "the client opened no event stream");
    assert.ok(!names(await client.listTools()).includes("another__other"));
    fs.rmSync(path.join(work, "hold-another"));
    zorvel(["up", "another"]);
    assert.equal(await withTimeout(changed, "notifications/tools/list_changed"), true);
    assert.ok(names(await client.listTools()).includes("another__other"));
  });

  test("discover surface", async () => {
    const { client } = await httpClient("?surface=discover");
    clients.push(client);
    await exerciseDiscover(client);
  });

  test("a call the client aborts gets no late answer, and the session goes on", async () => {
    const { client } = await httpClient("");
    clients.push(client);
    const errors = [];
    client.onerror = (e) => errors.push(String(e?.message ?? e));
    const abort = new AbortController();
    const call = client.callTool({ name: "test__slow", arguments: { ms: 2000 } }, undefined,
      { signal: abort.signal });
    setTimeout(() => abort.abort("user"), 500);
    await assert.rejects(call);
    // Past the slow call's end: an answer to it would have come by now,
    // reported by the SDK as a response to an unknown id.
    await new Promise((r) => setTimeout(r, 3000));
    assert.deepEqual(errors, []);
    const after = await client.callTool({ name: "test__echo", arguments: { message: "after" } });
    assert.equal(text(after), "{\"message\":\"after\"}");
  });

  test("the gateway's token is required", async () => {
    await assert.rejects(httpClient("", "wrong"), /401|nauthorized/);
  });
});

// Progress and cancellation: what the SDK client's onprogress receives
// through zorvel is what it receives from the server itself, and an
// aborted call reaches the server as notifications/cancelled.
// Steps well apart: on a loaded machine the SDK client's onprogress missed
// notifications that came 20 ms apart, even in a direct session.
const PROGRESS_CALL = { name: "progress", arguments: { steps: 4, ms: 150 } };

async function progressOf(client, name) {
  const got = [];
  const result = await client.callTool({ ...PROGRESS_CALL, name }, undefined,
    { onprogress: (p) => got.push(p), timeout: WAIT_MS });
  return { got, text: text(result) };
}

let direct;
async function directProgress() {
  if (direct) return direct;
  const transport = new StdioClientTransport({ command: env.ZORVEL_TEST_SERVER, args: ["--progress-tool"] });
  const client = new Client({ name: "zorvel-interop", version: "1.0.0" });
  await client.connect(transport, { timeout: WAIT_MS });
  direct = await progressOf(client, "progress");
  await client.close();
  assert.equal(direct.got.length, 4);
  return direct;
}

const cancelsSeen = () => {
  try {
    return fs.readFileSync(path.join(work, "prog.cancels"), "utf8").split("\n").filter(Boolean).length;
  } catch {
    return 0;
  }
};

async function abortReachesServer(client) {
  const before = cancelsSeen();
  const abort = new AbortController();
  let first;
  const started = new Promise((resolve) => { first = resolve; });
  const call = client.callTool({ name: "prog__progress", arguments: { steps: 1000, ms: 100 } }, undefined,
    { signal: abort.signal, onprogress: () => first(), timeout: WAIT_MS });
  call.catch(() => {});
  await withTimeout(started, "the first progress");
  abort.abort("user");
  await assert.rejects(call);
  for (let i = 0; i < 200 && cancelsSeen() === before; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(cancelsSeen() > before, "the server heard of no cancellation");
}

describe("progress and cancellation, with the SDK client", () => {
  test("zorvel mcp: onprogress as from the server itself; an abort reaches the server", async () => {
    const want = await directProgress();
    zorvel(["up", "prog"]);
    const client = await stdioClient("all");
    clients.push(client);
    assert.deepEqual(await progressOf(client, "prog__progress"), want);
    await abortReachesServer(client);
  });

  test("/mcp: onprogress as from the server itself; an abort reaches the server", async () => {
    const want = await directProgress();
    zorvel(["up", "prog"]);
    const { client } = await httpClient("");
    clients.push(client);
    assert.deepEqual(await progressOf(client, "prog__progress"), want);
    await abortReachesServer(client);
  });
});

// Resources, templates, prompts and completion through zorvel, against
// direct sessions with the same servers: what arrives must be the same
// JSON, prompt names mapped as tool names are.
describe("resources and prompts, through zorvel and direct", () => {
  const {
    ResourceUpdatedNotificationSchema, ResourceListChangedNotificationSchema, PromptListChangedNotificationSchema,
  } = typesModule;
  const direct = {};

  before(async () => {
    zorvel(["up", "res", "chg"]);
    for (const [name, command, args] of [
      ["res", env.ZORVEL_TEST_SERVER, RES_ARGS],
      ["everything", process.execPath, [EVERYTHING]],
    ]) {
      const client = new Client({ name: "zorvel-interop-direct", version: "1.0.0" });
      await client.connect(new StdioClientTransport({ command, args, cwd: work, env: childEnv, stderr: "pipe" }),
        { timeout: WAIT_MS });
      clients.push(client);
      direct[name] = client;
    }
  });

  // Every page of a list, following the cursors (bounded).
  async function all(list, member) {
    const items = [];
    let cursor;
    for (let i = 0; i < 100; i++) {
      const page = await list(cursor === undefined ? {} : { cursor });
      items.push(...page[member]);
      cursor = page.nextCursor;
      if (cursor === undefined) break;
    }
    return items;
  }

  async function exerciseOffers(client) {
    const caps = client.getServerCapabilities();
    assert.deepEqual(caps.resources, { subscribe: true, listChanged: true });
    assert.deepEqual(caps.prompts, { listChanged: true });
    assert.deepEqual(caps.completions, {});

    const resources = (await client.listResources()).resources;
    const templates = (await client.listResourceTemplates()).resourceTemplates;
    const prompts = (await client.listPrompts()).prompts;
    for (const [name, d] of Object.entries(direct)) {
      const want = await all((p) => d.listResources(p), "resources");
      assert.ok(want.length > 0, `${name} lists resources`);
      const uris = new Set(want.map((r) => r.uri));
      assert.deepEqual(resources.filter((r) => uris.has(r.uri)), want, `${name}'s resources`);
      const wantTemplates = await all((p) => d.listResourceTemplates(p), "resourceTemplates");
      const templateUris = new Set(wantTemplates.map((t) => t.uriTemplate));
      assert.deepEqual(templates.filter((t) => templateUris.has(t.uriTemplate)), wantTemplates, `${name}'s templates`);
      const wantPrompts = (await all((p) => d.listPrompts(p), "prompts")).map((p) => ({ ...p, name: `${name}__${p.name}` }));
      assert.deepEqual(prompts.filter((p) => p.name.startsWith(`${name}__`)), wantPrompts, `${name}'s prompts`);
    }

    // Reads: listed text and blob, by template, the reference server's own.
    const everythingDoc = resources.find((r) => r.uri.startsWith("demo://resource/static/"));
    assert.ok(everythingDoc, "a static resource of the reference server");
    for (const [name, uri] of [["res", "res://static/alpha"], ["res", "res://static/beta"],
      ["res", "res://items/42"], ["everything", everythingDoc.uri]]) {
      assert.deepEqual(await client.readResource({ uri }), await direct[name].readResource({ uri }), uri);
    }
    // A dynamic resource of the reference server (its text has the time).
    const dyn = await client.readResource({ uri: "demo://resource/dynamic/text/3" });
    assert.equal(dyn.contents[0].uri, "demo://resource/dynamic/text/3");
    assert.match(dyn.contents[0].text, /^Resource 3: /);
    await assert.rejects(client.readResource({ uri: "nowhere://x" }),
      (e) => e.code === -32002 && /Resource not found/.test(e.message));

    // Prompts, with and without arguments; the server's own error.
    for (const [name, prompt, args] of [["res", "greet", { name: "Ada", style: "formal" }], ["res", "plain", undefined],
      ["everything", "simple-prompt", undefined], ["everything", "args-prompt", { city: "Paris" }]]) {
      assert.deepEqual(await client.getPrompt({ name: `${name}__${prompt}`, arguments: args }),
        await direct[name].getPrompt({ name: prompt, arguments: args }), `${name} ${prompt}`);
    }
    await assert.rejects(client.getPrompt({ name: "res__greet", arguments: {} }),
      (e) => e.code === -32602 && /missing argument name/.test(e.message));
    await assert.rejects(client.getPrompt({ name: "res__nope" }), (e) => e.code === -32602);

    // Completion of a prompt's argument and of a template's.
    for (const [name, ref, argument] of [
      ["res", { type: "ref/prompt", name: "greet" }, { name: "style", value: "f" }],
      ["res", { type: "ref/resource", uri: "res://items/{id}" }, { name: "id", value: "4" }],
      ["everything", { type: "ref/prompt", name: "resource-prompt" }, { name: "resourceType", value: "T" }],
      ["everything", { type: "ref/resource", uri: "demo://resource/dynamic/text/{resourceId}" }, { name: "resourceId", value: "7" }],
    ]) {
      const mapped = ref.type === "ref/prompt" ? { ...ref, name: `${name}__${ref.name}` } : ref;
      const got = await client.complete({ ref: mapped, argument });
      assert.deepEqual(got, await direct[name].complete({ ref, argument }), JSON.stringify(ref));
      assert.ok(got.completion.values.length > 0, JSON.stringify(got));
    }

    // A subscription: the server's update reaches the client as it sent it.
    const uri = "res://static/gamma";
    const updates = [];
    const updated = new Promise((resolve) => {
      client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => { updates.push(n.params); resolve(); });
    });
    await client.subscribeResource({ uri });
    const touched = await client.callTool({ name: "res__touch", arguments: { uri } });
    assert.equal(text(touched), `updated ${uri}`);
    await withTimeout(updated, "notifications/resources/updated");
    const directUpdate = new Promise((resolve) => {
      direct.res.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => resolve(n.params));
    });
    await direct.res.subscribeResource({ uri });
    await direct.res.callTool({ name: "touch", arguments: { uri } });
    assert.deepEqual(updates[0], await withTimeout(directUpdate, "the direct update"));
    await direct.res.unsubscribeResource({ uri });
    await client.unsubscribeResource({ uri });
    // Unsubscribed: the server is told (no other client follows it).
    const after = await client.callTool({ name: "res__touch", arguments: { uri } });
    assert.equal(text(after), `not subscribed: ${uri}`);
  }

  test("over stdio", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    await exerciseOffers(client);
  });

  test("over Streamable HTTP", async () => {
    const { client } = await httpClient("");
    clients.push(client);
    await exerciseOffers(client);
  });

  test("list changed for resources and prompts", async () => {
    const client = await stdioClient("all");
    clients.push(client);
    const resourcesChanged = new Promise((resolve) => {
      client.setNotificationHandler(ResourceListChangedNotificationSchema, () => resolve(true));
    });
    const promptsChanged = new Promise((resolve) => {
      client.setNotificationHandler(PromptListChangedNotificationSchema, () => resolve(true));
    });
    assert.ok(!(await client.listResources()).resources.some((r) => r.uri === "chg://static/added"));
    await client.callTool({ name: "chg__change_offers", arguments: {} });
    assert.equal(await withTimeout(resourcesChanged, "notifications/resources/list_changed"), true);
    assert.equal(await withTimeout(promptsChanged, "notifications/prompts/list_changed"), true);
    assert.ok((await client.listResources()).resources.some((r) => r.uri === "chg://static/added"));
    assert.ok((await client.listPrompts()).prompts.some((p) => p.name === "chg__added"));
  });
});
