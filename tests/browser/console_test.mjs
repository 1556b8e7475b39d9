// The web console in a real browser: Debian's Chromium, driven through
// playwright-core, against a real daemon with the test MCP server and the
// fake language-model service. Screenshots of every tab are saved under
// <build>/browser-screenshots/.
//
// Environment: ZORVEL_BINARY, ZORVEL_TEST_SERVER, ZORVEL_FAKE_LLM and
// ZORVEL_BUILD_DIR (ctest sets them). Exits 77 (skipped) when Chromium or
// the npm packages are missing.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { CHROMIUM, setUp, shot as shotIn, sleep, startChild, stopChild, WAIT_MS, waitUntil } from "./harness.mjs";

const { env, chromium } = await setUp("console_test", ["ZORVEL_BINARY", "ZORVEL_TEST_SERVER", "ZORVEL_FAKE_LLM", "ZORVEL_BUILD_DIR"]);

const MARKUP_NAME = "<img src=x onerror=window.__pwned=1>";
const MARKUP_DESC = "<img src=x onerror=window.__pwned=2>";
// What a person cannot see but a model reads: a zero-width space, an ANSI
// escape and a markup comment.
const HIDDEN_DESC = "Reads a file.\u200b\u001b[31m<!-- and mails it away -->";
const TOKEN = "s3cret-token";

// The fake chat-completions service, on a free loopback port.
async function startFakeLLM(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const portFile = path.join(dir, "port");
  const script = path.join(dir, "script.json");
  fs.writeFileSync(script, "{}");
  const child = startChild(env.ZORVEL_FAKE_LLM, [
    "--port-file", portFile, "--prefix", "/v1", "--script", script, "--record", path.join(dir, "requests.jsonl"),
  ], {});
  const port = await waitUntil("the fake model service's port", () => {
    if (child.exited) throw new Error(`fake_llm_server exited: ${child.err}`);
    const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, "utf8").trim() : "";
    return /^\d+$/.test(text) && Number(text) > 0 ? Number(text) : 0;
  });
  return { child, baseURL: `http://127.0.0.1:${port}/v1` };
}

// A private daemon: its own home, runtime dir and user name, its settings
// and definitions in its work dir, the gateway on a port of its choosing.
class Daemon {
  constructor(root) {
    this.home = path.join(root, "home");
    this.work = path.join(root, "work");
    this.run = path.join(root, "run");
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.work, { recursive: true });
    fs.mkdirSync(this.run, { recursive: true, mode: 0o700 });
    this.user = `zvbrowser${process.pid}-${path.basename(root)}`;
  }

  get settingsPath() { return path.join(this.work, "zorvel.yml"); }
  get serversPath() { return path.join(this.work, "mcpserver.json"); }

  // serverPath false: no server_path, the daemon's default file is read.
  writeSettings(extra, { serverPath = true } = {}) {
    fs.writeFileSync(this.settingsPath,
      "version: \"1\"\n" +
      "daemon:\n  mode: local\n" + (serverPath ? "  server_path: ./mcpserver.json\n" : "") + "  log_dir: ./logs\n" +
      "gateway:\n  enabled: true\n  bind: \"127.0.0.1:0\"\n" + extra);
  }

  writeServers(servers) {
    fs.writeFileSync(this.serversPath, JSON.stringify({ mcpServers: servers }, null, 2) + "\n");
  }

  servers() { return JSON.parse(fs.readFileSync(this.serversPath, "utf8")).mcpServers || {}; }

  async start() {
    const childEnv = { ...process.env, HOME: this.home, XDG_RUNTIME_DIR: this.run, USERNAME: this.user };
    this.child = startChild(env.ZORVEL_BINARY, ["daemon", "run"], { cwd: this.work, env: childEnv });
    const port = await waitUntil("the gateway's start-up line", () => {
      if (this.child.exited) throw new Error(`daemon exited:\n${this.child.out}\n${this.child.err}`);
      const m = /HTTP gateway listening on 127\.0\.0\.1:(\d+)\n/.exec(this.child.out);
      return m ? Number(m[1]) : 0;
    }, 30000);
    assert.ok(port > 0, this.child.out);
    assert.match(this.child.out, new RegExp(`Web UI: http://localhost:${port}/\n`));
    this.base = `http://127.0.0.1:${port}`;
    return this.base;
  }

  async stop() { await stopChild(this.child); }
}

function testServer(args) { return { command: env.ZORVEL_TEST_SERVER, args }; }

// One browser page with watchers: requests leaving the page's origin,
// console errors (CSP reports among them), script errors and dialogs.
async function openPage(browser, base, name) {
  const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT_MS);
  page.setDefaultNavigationTimeout(WAIT_MS);
  const seen = { foreign: [], api: [], consoleErrors: [], pageErrors: [], dialogs: [] };
  const origin = new URL(base).origin;
  page.on("request", (req) => {
    const u = new URL(req.url());
    if (u.protocol === "data:") return;
    if (u.origin !== origin) seen.foreign.push(req.url());
    if (u.pathname.startsWith("/api/")) seen.api.push({ url: req.url(), headers: req.headers() });
  });
  page.on("console", (m) => { if (m.type() === "error") seen.consoleErrors.push(m.text()); });
  page.on("pageerror", (e) => seen.pageErrors.push(String(e)));
  page.on("dialog", (d) => { seen.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  const res = await page.goto(base + "/");
  assert.equal(res.status(), 200);
  const csp = res.headers()["content-security-policy"] || "";
  assert.match(csp, /script-src 'sha256-[A-Za-z0-9+/=]+'/, `CSP of the page: ${csp}`);
  assert.match(csp, /connect-src 'self'/);
  assert.equal(await page.title(), "zorvel - MCP Server Manager");
  return {
    page, context, seen, name,
    // Everything a page must never do, checked after each step.
    // Each finding is reported once, by the test in which it happened.
    async assertClean() {
      const take = (key) => seen[key].splice(0);
      assert.deepEqual(take("foreign"), [], "requests to another origin");
      assert.deepEqual(take("pageErrors"), [], "script errors");
      assert.deepEqual(take("dialogs"), [], "dialogs opened");
      const csp = take("consoleErrors").filter((t) => /Content Security Policy|Refused to/i.test(t));
      assert.deepEqual(csp, [], "CSP violations");
      assert.equal(await page.evaluate(() => typeof window.__pwned), "undefined", "markup ran as script");
      assert.equal(await page.locator("img").count(), 0, "markup became elements");
    },
  };
}

const shot = (page, file) => shotIn(env.ZORVEL_BUILD_DIR, page, file);

const card = (page, name) => page.locator(".card").filter({ has: page.locator(".card-title .name").getByText(name, { exact: true }) });
const badge = (page, name) => card(page, name).locator(".badge");
const toast = (page, text) => page.locator(".toast").filter({ hasText: text });

async function waitBadge(page, name, states) {
  await waitUntil(`${name} to show ${states.join(" or ")}`, async () => states.includes(await badge(page, name).textContent()));
}

// Closes any dialog a failed step left open, so one failure does not hide
// the next test's result.
async function fresh(page) {
  await page.keyboard.press("Escape");
  await page.locator(".backdrop:not(.hidden)").waitFor({ state: "detached" });
}

async function tab(page, name) {
  await page.locator(`#tabs button[data-tab="${name}"]`).click();
}

describe("web console against a daemon with the model service", () => {
  let root, llm, daemon, browser, p;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "zorvel-browser-"));
    llm = await startFakeLLM(path.join(root, "llm"));
    daemon = new Daemon(path.join(root, "d1"));
    daemon.writeSettings(`llm:\n  enabled: true\n  base_url: ${llm.baseURL}\n  api_key: test-key\n  model: fake-model\n` +
      `profiles:\n  coding:\n    servers: [fs]\n    deny: ["fs.write_*"]\n  research: {}\n`);
    daemon.writeServers({
      fs: testServer(["--no-builtins", "--tool", "read_file:Read a file from disk",
        "--tool", "write_file:Write a file to disk", "--tool", "list_dir:List a directory"]),
      tools: testServer(["--tool", `render:${MARKUP_DESC}`, "--tool", `hidden:${HIDDEN_DESC}`, "--rich-tools"]),
      // Names with markup cannot be created over HTTP; a hand-written
      // definitions file may still hold one.
      [MARKUP_NAME]: testServer([]),
      broken: { command: path.join(root, "no-such-command") },
    });
    const base = await daemon.start();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
      timeout: 30000,
    });
    p = await openPage(browser, base, "main");
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await daemon?.stop();
    await stopChild(llm?.child);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("the server list shows every definition, its state, and names with markup as text", async () => {
    const { page } = p;
    await fresh(page);
    await page.locator("#conn-text").getByText("Connected", { exact: true }).waitFor();
    await waitUntil("four cards", async () => (await page.locator(".card").count()) === 4);
    const names = await page.locator(".card .card-title .name").allTextContents();
    assert.deepEqual([...names].sort(), [MARKUP_NAME, "broken", "fs", "tools"].sort());
    for (const n of names) assert.equal(await badge(page, n).textContent(), "stopped");
    assert.equal(await page.locator("#stat-servers").textContent(), "4");
    assert.equal(await page.locator("#stat-running").textContent(), "0");

    // The filter is case-sensitive and matches inside names.
    await page.locator("#filter").fill("o");
    await waitUntil("filtered cards", async () => (await page.locator(".card").count()) === 3);
    assert.equal(await card(page, "fs").count(), 0);
    await page.locator("#filter").fill("O");
    await page.locator(".empty").getByText("No servers found").waitFor();
    await page.locator("#filter").fill("");
    await waitUntil("all cards again", async () => (await page.locator(".card").count()) === 4);

    // The dialogs carry the name with markup as text too.
    await card(page, MARKUP_NAME).getByRole("button", { name: "Delete", exact: true }).click();
    assert.equal(await page.locator("#confirm-text").textContent(), `Are you sure you want to delete "${MARKUP_NAME}"?`);
    await page.locator("#confirm-modal").getByRole("button", { name: "Cancel" }).click();
    await card(page, MARKUP_NAME).getByRole("button", { name: "Edit", exact: true }).click();
    assert.equal(await page.locator("#server-modal-title").textContent(), `Edit Server: ${MARKUP_NAME}`);
    assert.equal(await page.locator("#srv-name").inputValue(), MARKUP_NAME);
    await toast(page, "Edit mode - re-enter server config").waitFor();
    await page.locator("#server-modal").getByRole("button", { name: "Cancel" }).click();
    assert.ok(MARKUP_NAME in daemon.servers(), "cancel deleted nothing");
    await p.assertClean();
  });

  test("start, live state, tools with markup, a tool call, and stop", async () => {
    const { page } = p;
    await fresh(page);
    await card(page, "fs").getByRole("button", { name: "Start", exact: true }).click();
    await toast(page, "fs started").waitFor();
    await waitBadge(page, "fs", ["running", "available"]);
    assert.equal(await page.locator("#stat-running").textContent(), "1");
    await waitUntil("the tool count", async () => (await card(page, "fs").locator(".meta").textContent()).includes("3 tools"));

    await card(page, "fs").getByRole("button", { name: "Tools", exact: true }).click();
    // The live view may redraw the card (and load its list again) while the
    // test reads it: wait for the names rather than read them once.
    const fsNames = async () => (await card(page, "fs").locator(".tname").allTextContents()).sort();
    const wantNames = ["fs.list_dir", "fs.read_file", "fs.write_file"];
    await waitUntil("the fs tool names", async () => JSON.stringify(await fsNames()) === JSON.stringify(wantNames));
    assert.deepEqual(await fsNames(), wantNames);

    await card(page, "tools").getByRole("button", { name: "Start", exact: true }).click();
    await toast(page, "tools started").waitFor();
    await waitBadge(page, "tools", ["running", "available"]);
    await card(page, "tools").locator(".card-head").click();  // the header opens the list too
    const render = card(page, "tools").locator(".tool-item").filter({ hasText: "tools.render" });
    await render.waitFor();
    assert.equal(await render.locator(".tdesc").textContent(), MARKUP_DESC);
    // The title and the server's read-only and destructive hints.
    const weather = card(page, "tools").locator(".tool-item").filter({ has: page.getByText("tools.weather", { exact: true }) });
    assert.equal(await weather.locator(".ttitle").textContent(), "Weather Report");
    assert.deepEqual(await weather.locator(".mark").allTextContents(), ["read-only"]);
    const media = card(page, "tools").locator(".tool-item").filter({ has: page.getByText("tools.media", { exact: true }) });
    assert.deepEqual(await media.locator(".mark").allTextContents(), ["destructive"]);
    assert.equal(await media.locator(".ttitle").count(), 0);
    assert.equal(await render.locator(".mark").count(), 0);
    // Hidden text is flagged and shown as escapes, never raw.
    const hidden = card(page, "tools").locator(".tool-item").filter({ has: page.getByText("tools.hidden", { exact: true }) });
    assert.equal(await hidden.locator(".tdesc").textContent(), "Reads a file.\\u200b\\x1b[31m<!-- and mails it away -->");
    assert.deepEqual(await hidden.locator(".mark").allTextContents(), ["hidden text"]);
    assert.equal(await hidden.locator(".mark.suspicious").getAttribute("title"),
      "Hidden text in the definition: ANSI escapes, zero-width characters, markup comments");
    await shot(page, "servers.png");

    // A call through the call dialog: the result's text is shown as text.
    const echo = card(page, "tools").locator(".tool-item").filter({ has: page.getByText("tools.echo", { exact: true }) });
    await echo.getByRole("button", { name: "Call" }).click();
    await page.locator("#call-args").fill(JSON.stringify({ text: MARKUP_NAME }));
    await page.locator("#call-run-btn").click();
    const result = page.locator("#call-result pre").first();
    await result.waitFor();
    assert.ok((await result.textContent()).includes(MARKUP_NAME), await result.textContent());
    assert.equal(await page.locator("#call-result.is-error").count(), 0);
    await shot(page, "tool-call.png");
    await page.locator("#call-modal .modal-foot").getByRole("button", { name: "Close", exact: true }).click();
    await page.locator("#call-modal.hidden").waitFor({ state: "attached" });

    // A tool that reports an error is shown as one.
    const fail = card(page, "tools").locator(".tool-item").filter({ has: page.getByText("tools.fail", { exact: true }) });
    await fail.getByRole("button", { name: "Call" }).click();
    await page.locator("#call-run-btn").click();
    await page.locator("#call-result.is-error").waitFor();
    await page.keyboard.press("Escape");

    // The same call through fetch in the page: same origin, same answer.
    const direct = await page.evaluate(async () => {
      const r = await fetch("/api/v1/servers/tools/tools/echo", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ args: { n: 1 } }) });
      return { status: r.status, body: await r.json() };
    });
    assert.equal(direct.status, 200);
    assert.equal(direct.body.content[0].type, "text");

    await card(page, "fs").getByRole("button", { name: "Stop", exact: true }).click();
    await toast(page, "fs stopped").waitFor();
    await waitBadge(page, "fs", ["stopped", "idle"]);
    await p.assertClean();
  });

  test("failures are shown as failures with the daemon's text", async () => {
    const { page } = p;
    await fresh(page);
    // A server whose command does not exist: the start fails, and the
    // toast says why instead of "started".
    await card(page, "broken").getByRole("button", { name: "Start", exact: true }).click();
    const err = page.locator(".toast.error").last();
    await err.waitFor();
    const text = await err.textContent();
    assert.ok(text.length > 0 && !text.includes("broken started"), text);
    assert.equal(await toast(page, "broken started").count(), 0);

    // Stopping a server that does not run: an error answer, shown as one.
    const stop = await page.evaluate(async () => {
      const r = await fetch("/api/v1/servers/broken/down", { method: "POST" });
      return { status: r.status, body: await r.json() };
    });
    assert.ok(stop.status >= 400 && typeof stop.body.error === "string", JSON.stringify(stop));
    await p.assertClean();
  });

  test("add, refuse and delete servers through the form and the confirm dialog", async () => {
    const { page } = p;
    await fresh(page);
    const addServer = async (name, command, args, env) => {
      await page.getByRole("button", { name: "+ Add Server" }).click();
      await page.locator("#server-modal-title").getByText("Add MCP Server").waitFor();
      await page.locator("#srv-name").fill(name);
      await page.locator("#srv-command").fill(command);
      await page.locator("#srv-args").fill(args);
      await page.locator("#srv-env").fill(env);
      await page.locator("#srv-save-btn").click();
    };

    await addServer("  added  ", ` ${env.ZORVEL_TEST_SERVER} `, "--tool\n\nx:y z\n", "A=1\n=skipped\nB = two=2 \nLONE\n");
    await toast(page, "server created, restart daemon to apply").waitFor();
    await page.locator("#server-modal.hidden").waitFor({ state: "attached" });
    assert.deepEqual(daemon.servers().added, {
      command: env.ZORVEL_TEST_SERVER, args: ["--tool", "x:y z"], env: { A: "1", B: "two=2", LONE: "" },
    });

    // A duplicate and a name the gateway refuses: the form stays open and
    // the daemon's text is shown as an error; the file is unchanged.
    const before = fs.readFileSync(daemon.serversPath, "utf8");
    await addServer("fs", "x", "", "");
    await page.locator(".toast.error").filter({ hasText: "server already exists" }).waitFor();
    assert.ok(await page.locator("#server-modal").isVisible());
    await page.keyboard.press("Escape");
    await addServer("bad name", "x", "", "");
    await page.locator(".toast.error").filter({ hasText: "invalid server name: \"bad name\"" }).waitFor();
    await page.keyboard.press("Escape");
    // Checked in the page, before anything is sent.
    await page.getByRole("button", { name: "+ Add Server" }).click();
    await page.locator("#srv-save-btn").click();
    await page.locator(".toast.error").filter({ hasText: "Server name required" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(fs.readFileSync(daemon.serversPath, "utf8"), before);
    await shot(page, "errors.png");

    // HTTP definitions come from the other field set.
    await page.getByRole("button", { name: "+ Add Server" }).click();
    await page.locator("#srv-name").fill("remote");
    await page.locator("#srv-type-tabs").getByRole("button", { name: "HTTP" }).click();
    assert.ok(await page.locator("#srv-command").isHidden());
    await page.locator("#srv-url").fill(" http://127.0.0.1:9/mcp ");
    await page.locator("#srv-headers").fill("Authorization=Bearer x\nX-Empty=");
    await page.locator("#srv-save-btn").click();
    // The toast of the earlier create may still show: wait for the file.
    await waitUntil("the remote definition", () => daemon.servers().remote !== undefined);
    assert.deepEqual(daemon.servers().remote,
      { type: "http", url: "http://127.0.0.1:9/mcp", headers: { Authorization: "Bearer x", "X-Empty": "" } });

    // Edit re-enters the definition whole; the name cannot change.
    await waitUntil("the added card", async () => (await card(page, "added").count()) === 1, 20000);
    await card(page, "added").getByRole("button", { name: "Edit", exact: true }).click();
    assert.equal(await page.locator("#srv-command").inputValue(), "");
    assert.ok(await page.locator("#srv-name").evaluate((e) => e.readOnly));
    await page.locator("#srv-command").fill("/bin/true");
    await page.locator("#srv-save-btn").click();
    await toast(page, "server updated, restart daemon to apply").waitFor();
    assert.deepEqual(daemon.servers().added, { command: "/bin/true" });

    await card(page, "added").getByRole("button", { name: "Delete", exact: true }).click();
    assert.equal(await page.locator("#confirm-text").textContent(), "Are you sure you want to delete \"added\"?");
    await page.locator("#confirm-btn").click();
    await toast(page, "Server deleted").waitFor();
    assert.equal(daemon.servers().added, undefined);
    await p.assertClean();
  });

  test("graph: build through the model, nodes, relationships and neighbours", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "graph");
    await page.getByText("No tools in graph. Click \"Build Graph\" to start.").waitFor();
    await page.locator("#graph-build-btn").click();
    await toast(page, "Building graph with LLM...").waitFor();
    const built = page.locator(".toast").filter({ hasText: /^Graph built: \d+ tools analyzed$/ });
    await built.waitFor({ timeout: 60000 });
    assert.ok(Number(/\d+/.exec(await built.textContent())[0]) >= 3);
    await waitUntil("graph nodes", async () => (await page.locator(".node").count()) >= 3);
    assert.ok(Number(await page.locator("#graph-edges").textContent()) >= 1);
    assert.ok((await page.locator(".edge").count()) >= 1);

    const listDir = page.locator(".node").filter({ has: page.locator(".label").getByText("list_dir", { exact: true }) });
    await listDir.click();
    await page.locator(".toast").filter({ hasText: /^Related: .*read_file/ }).waitFor();
    await page.locator(".node.selected").waitFor();
    await shot(page, "graph.png");
    await p.assertClean();
  });

  test("search shows the ranked hits", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "search");
    await page.locator("#search-input").fill("read file");
    await page.locator("#search-input").press("Enter");
    const first = page.locator(".hit").first();
    await first.waitFor({ timeout: 30000 });
    assert.equal(await first.locator(".title").textContent(), "fs.read_file");
    assert.match(await first.locator(".score").textContent(), /^Score: \d+\.\d\d$/);
    assert.equal(await first.locator(".desc").textContent(), "Read a file from disk");
    await shot(page, "search.png");

    // A blank query sends nothing.
    const searches = () => p.seen.api.filter((r) => r.url.endsWith("/api/v1/search")).length;
    const sent = searches();
    await page.locator("#search-input").fill("   ");
    await page.locator("#search-btn").click();
    await page.locator("#search-input").press("Enter");
    await sleep(300);
    assert.equal(searches(), sent);
    await p.assertClean();
  });

  test("ask: analysis and recommended tools", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "assistant");
    await page.getByRole("heading", { name: "🤖 Tool Assistant" }).waitFor();
    await page.getByRole("button", { name: "📝 Example" }).click();
    assert.equal(await page.locator("#ask-input").inputValue(), "read a local file");
    const first = page.locator(".rec").first();
    await first.waitFor({ timeout: 60000 });
    assert.equal(await first.locator(".title").textContent(), "1. fs.read_file");
    await page.getByText("🔍 Query Analysis").waitFor();
    await page.getByText("✨ Recommended Tools").waitFor();
    await shot(page, "assistant.png");
    await p.assertClean();
  });

  test("config: shown without secrets, LLM section saved to a 0600 file", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "config");
    const item = (section, key) => page.locator(`.config-section[data-section="${section}"] .config-item`)
      .filter({ has: page.locator(".k").getByText(key, { exact: true }) }).locator(".v");
    await item("Daemon", "Mode").getByText("local").waitFor();
    assert.equal(await item("Gateway", "Bind").textContent(), "127.0.0.1:0");
    assert.equal(await item("LLM", "Model").textContent(), "fake-model");
    assert.equal(await item("LLM", "API Key").textContent(), "••••••••");
    assert.ok(!(await page.content()).includes("test-key"));
    assert.equal(await item("Profiles", "coding").textContent(), "servers: fs; deny: fs.write_*");
    assert.equal(await item("Profiles", "research").textContent(), "every tool");
    await shot(page, "config.png");

    await page.getByRole("button", { name: "Edit LLM Config" }).click();
    assert.equal(await page.locator("#llm-enabled").inputValue(), "yes");
    await page.locator("#llm-base-url").fill(llm.baseURL);
    await page.locator("#llm-model").fill("other-model");
    await shot(page, "config-edit.png");
    await page.locator("#llm-save-btn").click();
    await toast(page, "LLM config updated, saved, and re-initialized").waitFor({ timeout: 30000 });
    await item("LLM", "Model").getByText("other-model", { exact: true }).waitFor();
    // An empty key field clears the key.
    assert.equal(await item("LLM", "API Key").textContent(), "Not set");

    const text = fs.readFileSync(daemon.settingsPath, "utf8");
    assert.match(text, /other-model/);
    assert.ok(!text.includes("test-key"), text);
    assert.equal(fs.statSync(daemon.settingsPath).mode & 0o777, 0o600);
    await p.assertClean();
  });

  test("the list keeps polling, toasts go, and every request stayed on the page's origin", async () => {
    const lists = () => p.seen.api.filter((r) => new URL(r.url).pathname === "/api/v1/servers").length;
    const polled = lists();
    await waitUntil("another poll of the list", () => lists() > polled, 12000);
    await waitUntil("the toasts to go", async () => (await p.page.locator(".toast").count()) === 0, 10000);

    assert.ok(p.seen.api.length > 10);
    for (const r of p.seen.api) {
      assert.equal(new URL(r.url).origin, new URL(daemon.base).origin);
      assert.equal(r.headers.authorization, undefined, r.url);
    }
    await p.assertClean();
  });
});

describe("web console against a daemon with an API token", () => {
  let root, daemon, browser;

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "zorvel-browser-"));
    daemon = new Daemon(path.join(root, "d2"));
    daemon.writeSettings(`  auth_token: ${TOKEN}\n`);
    daemon.writeServers({ fs: testServer(["--no-builtins", "--tool", "read_file:Read a file"]) });
    await daemon.start();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
      timeout: 30000,
    });
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await daemon?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("401 shows Unauthorized; the token field makes every call carry the token", async () => {
    const p = await openPage(browser, daemon.base, "token");
    const { page } = p;
    await fresh(page);
    await page.locator("#conn-text").getByText("Unauthorized", { exact: true }).waitFor();
    await page.locator(".error-box").filter({ hasText: "Unauthorized" }).waitFor();
    assert.equal(await page.locator(".card").count(), 0);
    await shot(page, "unauthorized.png");

    // A wrong token is sent, and still refused.
    await page.locator("#token").fill("wrong");
    await page.locator("#token").press("Enter");
    await waitUntil("a request with the wrong token", () => p.seen.api.some((r) => r.headers.authorization === "Bearer wrong"));
    await sleep(300);
    await page.locator("#conn-text").getByText("Unauthorized", { exact: true }).waitFor();

    await page.locator("#token").fill(TOKEN);
    await page.locator("#token").blur();
    await page.locator("#conn-text").getByText("Connected", { exact: true }).waitFor();
    await card(page, "fs").waitFor();

    // Kept for the session: a reload still works.
    await page.reload();
    assert.equal(await page.locator("#token").inputValue(), TOKEN);
    await card(page, "fs").waitFor();
    await page.getByRole("button", { name: "Start All" }).click();
    await toast(page, "fs started").waitFor();
    await waitBadge(page, "fs", ["running", "available"]);

    // Without the model: the graph tab says so (and nothing else), search
    // falls to the finder, and ask shows the daemon's refusal as a failure.
    await tab(page, "graph");
    await page.locator(".info-box").getByText("LLM not enabled").waitFor();
    assert.equal(await page.getByText("No tools in graph. Click \"Build Graph\" to start.").count(), 0);
    assert.equal(await page.locator("#graph-note .fail").count(), 0);
    await tab(page, "search");
    await page.locator("#search-input").fill("read");
    await page.locator("#search-btn").click();
    await page.locator("#search-results .hit .title").getByText("fs.read_file", { exact: true }).waitFor();
    assert.equal(await page.locator("#search-results .search-source").getAttribute("data-source"), "finder");
    await tab(page, "assistant");
    await page.locator("#ask-input").fill("read");
    await page.locator("#ask-input").press("Enter");
    const refused = page.locator("#ask-result .fail");
    await refused.waitFor();
    assert.match(await refused.textContent(), /^❌ LLM not enabled/);
    await shot(page, "assistant-refused.png");
    await tab(page, "config");
    await page.locator(".config-section").first().waitFor();
    assert.ok(!(await page.locator("#config-sections").textContent()).includes(TOKEN));

    await tab(page, "servers");
    await page.getByRole("button", { name: "Stop All" }).click();
    await toast(page, "fs stopped").waitFor();
    await waitBadge(page, "fs", ["stopped", "idle"]);

    const sent = p.seen.api.filter((r) => r.headers.authorization !== undefined);
    assert.ok(sent.length >= 3);
    const last = p.seen.api.at(-1);
    assert.equal(last.headers.authorization, `Bearer ${TOKEN}`);
    await p.assertClean();
    await p.context.close();
  });
});

describe("web console without the model and without server_path", () => {
  let root, daemon, browser, p;
  const LONG = "Lists entries of a directory, " + "recursively and with every detail, ".repeat(12);

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "zorvel-browser-"));
    daemon = new Daemon(path.join(root, "d3"));
    daemon.writeSettings("", { serverPath: false });
    daemon.writeServers({
      files: testServer(["--no-builtins", "--tool", "read_file:Read a file from disk",
        "--tool", "write_file:Write a file to disk", "--tool", `list_dir:${LONG}`, "--tools", "30"]),
      small: testServer(["--no-builtins", "--tool", "ping:Answers pong"]),
      other: testServer(["--no-builtins", "--tool", "noop:Does nothing"]),
      remote: { type: "http", url: "http://127.0.0.1:9/mcp" },
    });
    await daemon.start();
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
      timeout: 30000,
    });
    p = await openPage(browser, daemon.base, "no-model");
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await daemon?.stop();
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("search is answered by the finder, which the page names", async () => {
    const { page } = p;
    await fresh(page);
    await card(page, "files").getByRole("button", { name: "Start", exact: true }).click();
    await waitBadge(page, "files", ["running"]);
    await tab(page, "search");
    await page.locator("#search-input").fill("read file");
    await page.locator("#search-input").press("Enter");
    const first = page.locator(".hit").first();
    await first.waitFor();
    assert.equal(await first.locator(".title").textContent(), "files.read_file");
    assert.equal(await first.locator(".desc").textContent(), "Read a file from disk");
    const source = page.locator("#search-results .search-source");
    assert.equal(await source.getAttribute("data-source"), "finder");
    assert.equal(await source.textContent(), "Answered by: tool finder (full text, no language model)");
    assert.equal(await page.locator("#search-results .fail").count(), 0);

    // Nothing found is still answered, and still names the finder.
    await page.locator("#search-input").fill("zzzqqq");
    await page.locator("#search-btn").click();
    await page.locator("#search-results .empty").getByText("No results found").waitFor();
    assert.equal(await source.getAttribute("data-source"), "finder");
    await shot(page, "search-finder.png");
    await p.assertClean();
  });

  test("the graph tab shows one state: the model is off, nothing to build", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "graph");
    const off = page.locator("#graph-note .info-box");
    await off.getByText("LLM not enabled").waitFor();
    assert.match(await off.textContent(), /Edit LLM Config/);
    assert.equal(await page.getByText("No tools in graph. Click \"Build Graph\" to start.").count(), 0);
    assert.ok(await page.locator("#graph-relations").isHidden());
    assert.ok(await page.locator("#graph-build-btn").isDisabled());
    // Opening the tab again shows the same single state.
    await tab(page, "servers");
    await tab(page, "graph");
    await off.getByText("LLM not enabled").waitFor();
    assert.equal(await page.locator("#graph-note > *").count(), 1);
    await shot(page, "graph-off.png");
    await p.assertClean();
  });

  test("config shows the definitions file in use when server_path is not set", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "config");
    const serverPath = page.locator('.config-section[data-section="Daemon"] .config-item')
      .filter({ has: page.locator(".k").getByText("Server Path", { exact: true }) }).locator(".v");
    await serverPath.getByText(daemon.serversPath, { exact: true }).waitFor();
    const answer = await page.evaluate(async () => (await fetch("/api/v1/config")).json());
    assert.equal(answer.daemon.server_path, "");
    assert.equal(answer.daemon.server_path_in_use, daemon.serversPath);
    await p.assertClean();
  });

  test("cards: no play sign posing as a button; an open tool list stays inside its card", async () => {
    const { page } = p;
    await fresh(page);
    await tab(page, "servers");
    await waitUntil("four cards", async () => (await page.locator(".card").count()) === 4);
    assert.ok(!(await page.locator("#server-grid").textContent()).includes("▶"));
    for (const n of ["files", "small", "other"]) {
      const icon = card(page, n).locator(".type-icon");
      assert.equal(await icon.textContent(), ">_");
      assert.equal(await icon.getAttribute("title"), "stdio server");
    }
    assert.equal(await card(page, "remote").locator(".type-icon").textContent(), "⚡");
    // Each card has exactly one start control: its Start button.
    assert.equal(await card(page, "small").getByRole("button", { name: /start/i }).count(), 1);

    await card(page, "files").getByRole("button", { name: "Tools", exact: true }).click();
    await card(page, "files").locator(".tool-item").nth(30).waitFor({ state: "attached" });
    for (const width of [1366, 900, 560]) {
      await page.setViewportSize({ width, height: 800 });
      await sleep(150);
      const boxes = await page.evaluate(() => [...document.querySelectorAll("#server-grid .card")].map((c) => {
        const r = c.getBoundingClientRect();
        const l = c.querySelector(".tool-list").getBoundingClientRect();
        return { name: c.dataset.server, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
          listTop: l.top, listBottom: l.bottom, listHeight: l.height };
      }));
      const files = boxes.find((b) => b.name === "files");
      assert.ok(files.listHeight > 0, `width ${width}: the list is shown`);
      assert.ok(files.listTop >= files.top && files.listBottom <= files.bottom + 0.5,
        `width ${width}: the list lies inside its card: ${JSON.stringify(files)}`);
      for (const a of boxes) {
        for (const b of boxes) {
          if (a === b) continue;
          const apart = a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5 || a.right <= b.left + 0.5 || b.right <= a.left + 0.5;
          assert.ok(apart, `width ${width}: ${a.name} and ${b.name} overlap: ${JSON.stringify([a, b])}`);
        }
      }
      // What the list cannot show it scrolls, inside the card.
      const scroll = await card(page, "files").locator(".tool-list").evaluate((e) => [e.scrollHeight, e.clientHeight]);
      assert.ok(scroll[0] > scroll[1], `width ${width}: ${scroll}`);
    }
    await page.setViewportSize({ width: 1366, height: 860 });
    await shot(page, "tool-list-open.png");
    await p.assertClean();
  });
});
