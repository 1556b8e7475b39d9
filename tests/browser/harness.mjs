// What every browser test shares: its environment read with the skip rules
// (exit 77 when Chromium or the npm packages are missing), children that
// never outlive the test, bounded waits, and screenshots under
// <build>/browser-screenshots/.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const CHROMIUM = "/usr/bin/chromium";
const SKIP = 77;

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

// The named variables (ctest sets them), then the browser's checks; a
// whole-test time limit named after the test.
export async function setUp(name, keys, limitMs = 200000) {
  const env = {};
  for (const k of keys) {
    env[k] = process.env[k];
    if (!env[k]) {
      console.error(`${name}: ${k} is not set (run through ctest)`);
      process.exit(2);
    }
  }
  if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (scripts/install-deps installs chromium)`);
  if (!fs.existsSync(path.join(HERE, "node_modules", "playwright-core"))) {
    skip("tests/browser/node_modules is missing (scripts/test-setup runs npm ci there)");
  }
  // A hung browser or daemon must not outlast ctest's limit.
  setTimeout(() => {
    console.error(`${name}: overall time limit reached`);
    killAll();
    process.exit(1);
  }, limitMs).unref();
  const { chromium } = await import("playwright-core");
  return { env, chromium };
}

// Whatever happens, nothing we started outlives the test process.
export const children = new Set();
export function killAll() {
  for (const c of children) {
    try { process.kill(-c.pid, "SIGKILL"); } catch { /* gone */ }
  }
}
process.on("exit", killAll);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const WAIT_MS = 15000;  // bound of every wait for a page

// Polls fn (sync or async) until it returns a truthy value, for at most ms.
export async function waitUntil(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (let i = 0; i < 10000; ++i) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}`);
}

// A child in its own process group, its output collected in .out and .err,
// its exit status in .code (128 for a signal) once .exited.
export function startChild(bin, args, opts) {
  const child = spawn(bin, args, { ...opts, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  children.add(child);
  child.out = "";
  child.err = "";
  child.exited = false;
  child.stdout.on("data", (d) => { child.out += d; });
  child.stderr.on("data", (d) => { child.err += d; });
  child.on("exit", (code, signal) => { child.exited = true; child.code = signal ? 128 : code; });
  return child;
}

export async function stopChild(child) {
  if (!child || child.exited) return;
  try { process.kill(-child.pid, "SIGTERM"); } catch { return; }
  try {
    await waitUntil("a child to exit", () => child.exited, 15000);
  } catch {
    try { process.kill(-child.pid, "SIGKILL"); } catch { /* gone */ }
    await waitUntil("a killed child to exit", () => child.exited, 5000).catch(() => {});
  }
  // A grandchild may still hold the pipes; they must not keep this process.
  child.stdout.destroy();
  child.stderr.destroy();
  children.delete(child);
}

export async function shot(buildDir, page, file) {
  const dir = path.join(buildDir, "browser-screenshots");
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, file) });
}
