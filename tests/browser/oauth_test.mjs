// An OAuth login in a real browser: Debian's Chromium, driven through
// playwright-core, approves the fake authorization server's page for
// `zorvel auth login`, against a real daemon whose server needs the login.
// The web console shows the server's "login required" before and its token
// after. Screenshots are saved under <build>/browser-screenshots/.
//
// Environment: ZORVEL_BINARY, ZORVEL_FAKE_OAUTH and ZORVEL_BUILD_DIR (ctest
// sets them). Exits 77 (skipped) when Chromium or the npm packages are
// missing.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { children, CHROMIUM, setUp, shot as shotIn, startChild, stopChild, WAIT_MS, waitUntil } from "./harness.mjs";

const { env, chromium } = await setUp("oauth_test", ["ZORVEL_BINARY", "ZORVEL_FAKE_OAUTH", "ZORVEL_BUILD_DIR"]);

const shot = (page, file) => shotIn(env.ZORVEL_BUILD_DIR, page, file);

describe("an OAuth login approved in the browser", () => {
  let root, fake, daemon, browser, consolePage, userEnv, home, work, base;

  // `zorvel <args>` of the daemon's user: exit status and output.
  async function zorvel(args) {
    const c = startChild(env.ZORVEL_BINARY, args, { cwd: work, env: userEnv });
    await waitUntil(`zorvel ${args.join(" ")}`, () => c.exited, 60000);
    children.delete(c);
    return { code: c.code, out: c.out, err: c.err };
  }

  const card = (page) => page.locator(".card").filter({ has: page.locator(".card-title .name").getByText("srv", { exact: true }) });

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), "zorvel-oauth-"));
    const portFile = path.join(root, "oauth-port");
    fake = startChild(env.ZORVEL_FAKE_OAUTH, ["--port-file", portFile], {});
    const port = await waitUntil("the fake authorization server's port", () => {
      if (fake.exited) throw new Error(`fake_oauth_server exited: ${fake.err}`);
      const text = fs.existsSync(portFile) ? fs.readFileSync(portFile, "utf8").trim() : "";
      return /^\d+$/.test(text) && Number(text) > 0 ? Number(text) : 0;
    });

    home = path.join(root, "home");
    work = path.join(root, "work");
    const run = path.join(root, "run");
    fs.mkdirSync(home, { recursive: true });
    fs.mkdirSync(work, { recursive: true });
    fs.mkdirSync(run, { recursive: true, mode: 0o700 });
    userEnv = { ...process.env, HOME: home, XDG_RUNTIME_DIR: run, USERNAME: `zvoauth${process.pid}` };
    fs.writeFileSync(path.join(work, "zorvel.yml"),
      "version: \"1\"\ndaemon:\n  mode: local\n  server_path: ./mcpserver.json\n  log_dir: ./logs\n" +
      "gateway:\n  enabled: true\n  bind: \"127.0.0.1:0\"\n");
    fs.writeFileSync(path.join(work, "mcpserver.json"),
      JSON.stringify({ mcpServers: { srv: { url: `http://127.0.0.1:${port}/mcp` } } }, null, 2) + "\n");
    daemon = startChild(env.ZORVEL_BINARY, ["daemon", "run"], { cwd: work, env: userEnv });
    const gw = await waitUntil("the gateway's start-up line", () => {
      if (daemon.exited) throw new Error(`daemon exited:\n${daemon.out}\n${daemon.err}`);
      const m = /HTTP gateway listening on 127\.0\.0\.1:(\d+)\n/.exec(daemon.out);
      return m ? Number(m[1]) : 0;
    }, 30000);
    base = `http://127.0.0.1:${gw}`;
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-dev-shm-usage"],
      timeout: 30000,
    });
    const context = await browser.newContext({ viewport: { width: 1366, height: 860 } });
    consolePage = await context.newPage();
    consolePage.setDefaultTimeout(WAIT_MS);
  });

  after(async () => {
    await browser?.close().catch(() => {});
    await stopChild(daemon);
    await stopChild(fake);
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  test("before the login the server and the console ask for it", async () => {
    // The server's start meets the refusal.
    const r = await zorvel(["up", "srv"]);
    assert.equal(r.code, 1, r.out + r.err);
    assert.ok(r.err.includes('login required: run "zorvel auth login srv"'), r.err);

    const page = consolePage;
    const foreign = [];
    page.on("request", (req) => { if (new URL(req.url()).origin !== base) foreign.push(req.url()); });
    assert.equal((await page.goto(base + "/")).status(), 200);
    await card(page).locator(".badge").getByText("login required", { exact: true }).waitFor();
    assert.equal(await card(page).locator("[data-role=login] code").textContent(), "zorvel auth login srv");
    assert.equal(await card(page).locator("[data-role=login]").textContent(), "Login required: run zorvel auth login srv");
    await shot(page, "oauth-login-required.png");
    assert.deepEqual(foreign, [], "the console reached another origin");
  });

  test("the login approved in Chromium starts the server", async () => {
    const cli = startChild(env.ZORVEL_BINARY, ["auth", "login", "srv", "--no-browser"], { cwd: work, env: userEnv });
    const url = await waitUntil("the authorization URL", () => {
      if (cli.exited) throw new Error(`zorvel auth login exited ${cli.code}:\n${cli.out}\n${cli.err}`);
      const m = /Open this URL in a browser to log in to srv:\n {2}(\S+)\n/.exec(cli.out);
      return m ? m[1] : "";
    }, 30000);

    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT_MS);
    await page.goto(url);
    assert.equal(await page.title(), "Authorize access");
    await shot(page, "oauth-authorize.png");
    await page.getByRole("button", { name: "Approve", exact: true }).click();
    await page.getByText("Logged in to srv").first().waitFor();
    assert.match(page.url(), /^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
    await shot(page, "oauth-logged-in.png");
    await context.close();

    await waitUntil("zorvel auth login to exit", () => cli.exited, 60000);
    children.delete(cli);
    assert.equal(cli.code, 0, cli.out + cli.err);
    assert.match(cli.out, /Logged in to srv\.\n/);

    const r = await zorvel(["exec", "srv.whoami"]);
    assert.equal(r.code, 0, r.err);
    assert.match(r.out, /client dyn-1/);

    // The console drops the request for a login and shows until when the
    // token holds, nothing more of it.
    await consolePage.locator("#refresh-btn").click();
    await waitUntil("the server's new state", async () =>
      ["running", "available"].includes(await card(consolePage).locator(".badge").textContent()));
    assert.equal(await card(consolePage).locator("[data-role=login]").count(), 0);
    assert.match(await card(consolePage).locator("[data-role=token]").textContent(), /^token until /);
    await shot(consolePage, "oauth-console-logged-in.png");
    const held = JSON.parse(fs.readFileSync(path.join(home, ".zorvel", "tokens.json"), "utf8")).servers.srv;
    const html = await consolePage.content();
    for (const secret of [held.access_token, held.refresh_token]) {
      assert.ok(secret && !html.includes(secret), "a token reached the console");
    }
  });
});
