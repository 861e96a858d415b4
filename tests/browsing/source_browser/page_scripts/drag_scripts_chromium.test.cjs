// The drag bridge and the drag visual in Chromium over fixture pages on 127.0.0.1, installed as
// the source view installs them (candidates, visual, bridge; before the page's own scripts).
// Trusted drags made with the mouse onto a drop target of the page show what each script puts
// on the drag, which notices it sends and what the card under the pointer shows.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");

const root = path.join(__dirname, "../../../..");
const scripts = path.join(root, "src/browsing/source_browser");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";
let chromium = null;
try {
  ({ chromium } = require(path.join(root, "ui/node_modules/playwright-core")));
} catch (_) {
  chromium = null;
}
const skip =
  !chromium || !fs.existsSync(chromiumPath)
    ? "playwright-core or chromium missing"
    : false;

const TOKEN = "quorvelle-explorer://01hx3k7q9v2m4n6p8r0s1t3w5y";
const RECORD_TYPE = "application/x-quorvelle-explorer";

// One PNG of 1x1 that every picture address answers with.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNg+M/wHwAEBgIApD5fRAAAAABJRU5ErkJggg==",
  "base64",
);

// The drop target stands in for the main window: it accepts the drop and keeps what it carried.
const DROP = `<div id="drop" style="position:fixed;right:0;top:0;width:200px;height:200px;background:#eee"></div>
<script>
  window.__drops = [];
  const drop = document.getElementById('drop');
  drop.addEventListener('dragover', (e) => { e.preventDefault(); });
  drop.addEventListener('drop', (e) => {
    e.preventDefault();
    window.__drops.push({ record: e.dataTransfer.getData('${RECORD_TYPE}'),
                          text: e.dataTransfer.getData('text/plain') });
  });
</script>`;

const PAGES = {
  "/gallery": `<!doctype html><html><body style="margin:0">
    <img id="plain" src="/pic/plain.png" style="position:absolute;left:10px;top:10px;width:120px;height:90px">
    <img id="srcset" src="/pic/small.png" srcset="/pic/small.png 100w, /pic/large.png 800w"
         style="position:absolute;left:10px;top:120px;width:120px;height:90px">
    <img id="lazy" src="/pic/placeholder.png" data-src="/pic/lazy.png"
         style="position:absolute;left:10px;top:230px;width:120px;height:90px">
    <a href="/post/7"><img id="linked" src="/pic/linked.png"
         style="position:absolute;left:150px;top:10px;width:120px;height:90px"></a>
    <a href="https://elsewhere.example/post"><img id="away" src="/pic/away.png"
         style="position:absolute;left:150px;top:120px;width:120px;height:90px"></a>
    <input id="field" value="some text" style="position:absolute;left:150px;top:240px;width:120px">
    <script>
      // A site that takes window.open away and writes its own drag data.
      window.open = () => { throw new Error('no popups here'); };
      document.addEventListener('dragstart', (e) => e.dataTransfer.setData('text/plain', 'site'));
    </script>
    ${DROP}</body></html>`,
};

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname.startsWith("/pic/")) {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(PNG);
    } else if (PAGES[url.pathname]) {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(PAGES[url.pathname]);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve(server)),
  );
}

let server = null;
let origin = "";
let context = null;
let profile = "";

async function openPage() {
  const page = await context.newPage();
  await page.goto(origin + "/gallery");
  await page.waitForFunction(() =>
    [...document.images].every((i) => i.complete),
  );
  return page;
}

// Presses on the element, moves off it until the browser starts the drag, then moves onto the
// drop target and lets go there. Driven through the browser's own input (trusted events) with
// the drag intercepted as Playwright's mouse does it; Playwright's mouse itself waits for a
// "dragstart" listener of its own, which the bridge's stopped propagation never lets run.
async function dragOnto(page, selector, target = "#drop", { beforeDrop } = {}) {
  const from = await page.locator(selector).boundingBox();
  const to = await page.locator(target).boundingBox();
  const [x, y] = [from.x + from.width / 2, from.y + from.height / 2];
  const [tx, ty] = [to.x + to.width / 2, to.y + to.height / 2];
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.setInterceptDrags", { enabled: true });
  const intercepted = new Promise((resolve) =>
    cdp.once("Input.dragIntercepted", (e) => resolve(e.data)),
  );
  const mouse = (type, mx, my, extra = {}) =>
    cdp.send("Input.dispatchMouseEvent", {
      type,
      x: mx,
      y: my,
      button: "left",
      ...extra,
    });
  await mouse("mouseMoved", x, y, { button: "none" });
  await mouse("mousePressed", x, y, { buttons: 1, clickCount: 1 });
  for (let i = 1; i <= 5; i += 1)
    await mouse("mouseMoved", x + 4 * i, y + 4 * i, { buttons: 1 });
  const data = await intercepted;
  for (const type of ["dragEnter", "dragOver"]) {
    await cdp.send("Input.dispatchDragEvent", { type, x: tx, y: ty, data });
  }
  if (beforeDrop) await beforeDrop();
  await cdp.send("Input.dispatchDragEvent", {
    type: "drop",
    x: tx,
    y: ty,
    data,
  });
  await mouse("mouseReleased", tx, ty, { clickCount: 1 });
  await cdp.send("Input.setInterceptDrags", { enabled: false });
  await cdp.detach();
}

test.before(async () => {
  if (skip) return;
  server = await serve();
  origin = "http://127.0.0.1:" + server.address().port;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "qv-drag-scripts-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 800, height: 600 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  // The engine's new-window decision, as the source view's handler sees it: every call is
  // recorded and denied. Installed first, as the shell's policy sits below the page.
  await context.addInitScript(() => {
    window.__notices = [];
    window.open = (url) => {
      window.__notices.push(String(url));
      return null;
    };
  });
  for (const name of ["image_candidates.js", "drag_visual.js"]) {
    await context.addInitScript({
      content: fs.readFileSync(path.join(scripts, name), "utf8"),
    });
  }
  const bridge = fs
    .readFileSync(path.join(scripts, "drag_bridge.js"), "utf8")
    .replace("__QUORVELLE_DRAG_BRIDGE__", TOKEN);
  await context.addInitScript({ content: bridge });
});

test.after(async () => {
  if (context) await context.close();
  if (server) server.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

function notice(url) {
  const m = /^(.*)\/(start|end)\?data=(.*)$/.exec(url);
  assert.ok(m, url);
  return {
    bridge: m[1],
    kind: m[2],
    data: JSON.parse(decodeURIComponent(m[3])),
  };
}

test(
  "a trusted drag carries the drag record and tells its start and end",
  { skip },
  async () => {
    const page = await openPage();
    const cases = [
      ["#plain", "/pic/plain.png", "/gallery"],
      ["#srcset", "/pic/large.png", "/gallery"],
      ["#lazy", "/pic/lazy.png", "/gallery"],
      ["#linked", "/pic/linked.png", "/post/7"],
      ["#away", "/pic/away.png", "/gallery"],
    ];
    for (const [selector, image, pagePath] of cases) {
      await page.evaluate(() => {
        window.__drops.length = 0;
        window.__notices.length = 0;
      });
      await dragOnto(page, selector);
      await page.waitForFunction(
        () => window.__drops.length === 1 && window.__notices.length === 2,
      );
      const { drops, notices } = await page.evaluate(() => ({
        drops: window.__drops,
        notices: window.__notices,
      }));
      const record = JSON.parse(drops[0].record);
      assert.match(record.dragId, /^[0-9a-f]{32}$/, selector);
      assert.deepEqual(
        record,
        {
          version: 1,
          imageUrl: origin + image,
          pageUrl: origin + pagePath,
          dragId: record.dragId,
        },
        selector,
      );
      // The same record under "text/plain", behind its prefix.
      assert.equal(
        drops[0].text,
        "quorvelle-explorer:" + drops[0].record,
        selector,
      );
      const [start, end] = notices.map(notice);
      assert.deepEqual(start, {
        bridge: TOKEN,
        kind: "start",
        data: {
          id: record.dragId,
          imageUrl: record.imageUrl,
          pageUrl: record.pageUrl,
        },
      });
      assert.deepEqual(end, {
        bridge: TOKEN,
        kind: "end",
        data: { id: record.dragId },
      });
      // The blank drag image is in the page only while the drag starts.
      assert.equal(await page.locator("canvas").count(), 0, selector);
    }
    await page.close();
  },
);

test(
  "text in a field drags as the site makes it: no record, no notice",
  { skip },
  async () => {
    const page = await openPage();
    await page.locator("#field").selectText();
    await dragOnto(page, "#field");
    await page.waitForFunction(() => window.__drops.length === 1);
    const { drops, notices } = await page.evaluate(() => ({
      drops: window.__drops,
      notices: window.__notices,
    }));
    assert.equal(drops[0].record, "");
    // Left to the site, whose own handler writes its text.
    assert.equal(drops[0].text, "site");
    assert.deepEqual(notices, []);
    await page.close();
  },
);

test(
  "a drag the page makes up gets its record but no drag id, notice or card",
  { skip },
  async () => {
    const page = await openPage();
    const got = await page.evaluate(() => {
      const data = new DataTransfer();
      document
        .getElementById("plain")
        .dispatchEvent(
          new DragEvent("dragstart", {
            bubbles: true,
            cancelable: true,
            dataTransfer: data,
          }),
        );
      return {
        record: data.getData("application/x-quorvelle-explorer"),
        notices: window.__notices.slice(),
        cards: document.querySelectorAll("[data-explorer-drag-visual]").length,
      };
    });
    assert.deepEqual(JSON.parse(got.record), {
      version: 1,
      imageUrl: origin + "/pic/plain.png",
      pageUrl: origin + "/gallery",
    });
    assert.deepEqual(got.notices, []);
    assert.equal(got.cards, 0);
    await page.close();
  },
);

test(
  "the card follows the drag with the picture and goes when it ends",
  { skip },
  async () => {
    const page = await openPage();
    let during = null;
    await dragOnto(page, "#linked", "#drop", {
      beforeDrop: async () => {
        during = await page.evaluate(() => {
          const host = document.querySelector("[data-explorer-drag-visual]");
          if (!host) return null;
          return {
            visibility: host.style.visibility,
            transform: host.style.transform,
            picture: host.shadowRoot.querySelector(".card img").src,
            pointerEvents: host.style.pointerEvents,
          };
        });
      },
    });
    await page.waitForFunction(() => window.__drops.length === 1);
    assert.ok(during, "no card while dragging");
    assert.equal(during.visibility, "visible");
    assert.equal(during.pointerEvents, "none");
    assert.match(during.transform, /^translate\(/);
    assert.equal(during.picture, origin + "/pic/linked.png");
    await page.waitForFunction(
      () => !document.querySelector("[data-explorer-drag-visual]"),
    );
    await page.close();
  },
);

test(
  "the card shows the preview of its own drag only, four chips at most",
  { skip },
  async () => {
    const page = await openPage();
    const chips = await page.evaluate(() => {
      const visual = window.createQuorvelleDragVisual(document.body);
      const read = () =>
        [
          ...document
            .querySelector("[data-explorer-drag-visual]")
            .shadowRoot.querySelectorAll(".chip"),
        ].map((c) => [c.textContent, c.className]);
      visual.pick({ id: "d1", imageUrl: "/pic/plain.png" }, 300, 300, null);
      const out = {};
      visual.update({
        id: "other",
        labels: [{ key: "a", name: "狗", probability: 1, selected: true }],
      });
      out.other = read();
      visual.update({ id: "d1", labels: [] });
      out.none = read();
      visual.update({
        id: "d1",
        thumbnail: "/pic/small.png",
        labels: [
          { key: "a", name: "猫", probability: 0.923, selected: true },
          { key: "no_match", name: "", probability: 0.0004, selected: false },
          { key: "b", name: "狗", probability: 0.3 },
          { key: "c", name: "鸟", probability: 0.1, selected: false },
          { key: "d", name: "鱼", probability: 0.05, selected: false },
        ],
      });
      out.five = read();
      out.picture = document
        .querySelector("[data-explorer-drag-visual]")
        .shadowRoot.querySelector(".card img")
        .getAttribute("src");
      out.caption = document
        .querySelector("[data-explorer-drag-visual]")
        .shadowRoot.querySelector(".caption").textContent;
      visual.land(320, 320);
      out.landing = document
        .querySelector("[data-explorer-drag-visual]")
        .shadowRoot.querySelector(".caption").textContent;
      visual.clear();
      out.cleared = document.querySelectorAll(
        "[data-explorer-drag-visual]",
      ).length;
      return out;
    });
    assert.deepEqual(chips.other, []);
    assert.deepEqual(chips.none, [["暂无已有标签", "chip"]]);
    assert.deepEqual(chips.five, [
      ["#猫 92.3%", "chip"],
      ["无明显匹配项 <0.1%", "chip dim"],
      ["#狗 30%", "chip"],
      ["#鸟 10%", "chip dim"],
    ]);
    assert.equal(chips.picture, "/pic/small.png");
    assert.equal(chips.caption, "Qiv 候选概率 · ≥30% 入选");
    assert.equal(chips.landing, "采集中…");
    assert.equal(chips.cleared, 0);
    await page.close();
  },
);
